/* The boot sector: one 512-byte sector, run where the BIOS puts it. */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

BOOT_ADDRESS = 0x7C00;
SECTOR_BYTES = 512;

SECTIONS
{
  .boot BOOT_ADDRESS : { KEEP(*(.text)) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.debug*) *(.data) *(.bss) }
}

ASSERT(SIZEOF(.boot) == SECTOR_BYTES, "the boot sector is one sector")
