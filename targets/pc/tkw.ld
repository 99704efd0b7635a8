/* TKW.EXE: an MZ executable laid out by the linker alone.
 *
 * File:   MZ header | loader image | code chunks 1-6 | program
 * Memory: the program segment holds code, constants, data, then (beyond the
 *         file, from the header's minimum allocation) the zeroed data, the
 *         interrupt stack and the main stack. CS = DS = ES = SS.
 *
 * Each payload block is paragraph aligned and linked at the address
 * (paragraph + 1) * 65536 + 0, a far pointer whose segment is counted from
 * one paragraph below the load segment. The bias keeps the blocks' addresses
 * clear of the program segment's (0 to 0xFFFF), so the linker can still
 * check that nothing overlaps. */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

HEADER_BYTES = 32;
PARAGRAPH = 16;
SEGMENT_BIAS = 1;
MAIN_STACK_BYTES = 16384;
INTERRUPT_STACK_BYTES = 4096;
/* The highest offset a stack top may have: keeps SP clear of wrapping. */
SEGMENT_LIMIT = 0xFFF0;

SECTIONS
{
  .mz_header 0xFFFF0000 : AT(0)
  {
    SHORT(0x5A4D)                                 /* "MZ" */
    SHORT(__file_bytes % 512)                     /* bytes in the last page */
    SHORT((__file_bytes + 511) / 512)             /* pages */
    SHORT(0)                                      /* no relocations */
    SHORT(HEADER_BYTES / PARAGRAPH)
    SHORT(__extra_paragraphs)                     /* minimum allocation */
    SHORT(__extra_paragraphs)                     /* maximum: no more */
    SHORT(__program_paragraph)                    /* SS */
    SHORT(__stack_top)                            /* SP */
    SHORT(0)                                      /* checksum: unused */
    SHORT(_start)                                 /* IP */
    SHORT(__program_paragraph)                    /* CS */
    SHORT(0x1C)                                   /* relocation table */
    SHORT(0)                                      /* overlay */
    . = HEADER_BYTES;
  }

  __loader_lma = HEADER_BYTES;
  .payload_loader ((__loader_lma - HEADER_BYTES) / PARAGRAPH + SEGMENT_BIAS) * 65536
    : AT(__loader_lma) { KEEP(*(.payload.loader)) }
  __chunk1_lma = ALIGN(__loader_lma + SIZEOF(.payload_loader), PARAGRAPH);
  .payload_chunk1 ((__chunk1_lma - HEADER_BYTES) / PARAGRAPH + SEGMENT_BIAS) * 65536
    : AT(__chunk1_lma) { KEEP(*(.payload.chunk1)) }
  __chunk2_lma = ALIGN(__chunk1_lma + SIZEOF(.payload_chunk1), PARAGRAPH);
  .payload_chunk2 ((__chunk2_lma - HEADER_BYTES) / PARAGRAPH + SEGMENT_BIAS) * 65536
    : AT(__chunk2_lma) { KEEP(*(.payload.chunk2)) }
  __chunk3_lma = ALIGN(__chunk2_lma + SIZEOF(.payload_chunk2), PARAGRAPH);
  .payload_chunk3 ((__chunk3_lma - HEADER_BYTES) / PARAGRAPH + SEGMENT_BIAS) * 65536
    : AT(__chunk3_lma) { KEEP(*(.payload.chunk3)) }
  __chunk4_lma = ALIGN(__chunk3_lma + SIZEOF(.payload_chunk3), PARAGRAPH);
  .payload_chunk4 ((__chunk4_lma - HEADER_BYTES) / PARAGRAPH + SEGMENT_BIAS) * 65536
    : AT(__chunk4_lma) { KEEP(*(.payload.chunk4)) }
  __chunk5_lma = ALIGN(__chunk4_lma + SIZEOF(.payload_chunk4), PARAGRAPH);
  .payload_chunk5 ((__chunk5_lma - HEADER_BYTES) / PARAGRAPH + SEGMENT_BIAS) * 65536
    : AT(__chunk5_lma) { KEEP(*(.payload.chunk5)) }
  __chunk6_lma = ALIGN(__chunk5_lma + SIZEOF(.payload_chunk5), PARAGRAPH);
  .payload_chunk6 ((__chunk6_lma - HEADER_BYTES) / PARAGRAPH + SEGMENT_BIAS) * 65536
    : AT(__chunk6_lma) { KEEP(*(.payload.chunk6)) }

  __program_lma = ALIGN(__chunk6_lma + SIZEOF(.payload_chunk6), PARAGRAPH);
  __program_paragraph = (__program_lma - HEADER_BYTES) / PARAGRAPH;
  DosPayloadSegmentBias = __program_paragraph + SEGMENT_BIAS;

  .program 0 : AT(__program_lma)
  {
    KEEP(*(.startup))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    __init_array_start = .;
    KEEP(*(.init_array .init_array.* .ctors .ctors.*))
    __init_array_end = .;
    . = ALIGN(PARAGRAPH);
  }
  __file_bytes = __program_lma + SIZEOF(.program);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(PARAGRAPH);
    __bss_end = .;
    . += INTERRUPT_STACK_BYTES;
    __interrupt_stack_top = .;
    . += MAIN_STACK_BYTES;
    __stack_top = .;
  }
  __extra_paragraphs = (__stack_top - SIZEOF(.program) + PARAGRAPH - 1) / PARAGRAPH;

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.debug*) }
}

ASSERT(__stack_top <= SEGMENT_LIMIT,
       "code, data and both stacks must fit one 64 KiB segment")
ASSERT(__init_array_end == __init_array_start,
       "the program has no static constructors to run")
ASSERT(SIZEOF(.payload_loader) <= 65535 && SIZEOF(.payload_chunk1) <= 65535,
       "a payload block must fit its segment")
