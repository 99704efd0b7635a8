// The boot sector of the TKW disk: a FAT12 volume whose reserved sectors,
// after this one, hold TKWBOOT.BIN (an MZ executable laid out by
// targets/pc/tkw.ld). It loads them all at LOAD_SEGMENT and enters the
// program as DOS would, from the MZ header's CS:IP and SS:SP, with the BIOS's
// drive number in DL.
//
// The same disk boots as a floppy and as a hard disk (a USB stick): sectors
// are counted from the start of the medium, and read with the BIOS's
// extended reads where the drive has them, otherwise by cylinder, head and
// sector under the geometry the BIOS reports for the drive (a stick it
// presents as a hard disk has another geometry than the volume's own).
//
// The volume's parameter block (bytes 3 to 61) is written by the image tool
// (generators/make_boot_image.py), which also chooses the reserved sectors.
        .code16
        .set LOAD_SEGMENT, 0x1000
        .set BOOT_ADDRESS, 0x7C00
        .set DISK_SERVICES, 0x13
        .set DISK_RESET, 0x00
        .set DISK_READ, 0x02
        .set DISK_PARAMETERS, 0x08
        .set DISK_EXTENSIONS_CHECK, 0x41
        .set DISK_EXTENDED_READ, 0x42
        .set EXTENSIONS_ASKED, 0x55AA
        .set EXTENSIONS_ANSWER, 0xAA55
        .set EXTENSIONS_PACKET_ACCESS, 0x01
        .set VIDEO_SERVICES, 0x10
        .set VIDEO_TELETYPE, 0x0E
        .set KEYBOARD_SERVICES, 0x16
        .set KEYBOARD_READ, 0x00
        .set BOOTSTRAP, 0x19
        .set READ_ATTEMPTS, 3
        // Reads stop at each 32 KiB of memory, so that none crosses the
        // 64 KiB boundary that a floppy's DMA cannot, and none asks a BIOS
        // for more than 64 sectors.
        .set SECTORS_PER_RUN, 64
        .set PARAGRAPHS_PER_SECTOR, 32
        .set SECTOR_BITS, 5
        // The MZ header's fields, in bytes.
        .set MZ_SIGNATURE, 0x5A4D
        .set MZ_HEADER_PARAGRAPHS, 0x08
        .set MZ_SS, 0x0E
        .set MZ_SP, 0x10
        .set MZ_IP, 0x14
        .set MZ_CS, 0x16

        .text
        .globl _start
_start:
        jmp     start
        nop
        // The parameter block, as FAT keeps it.
oem_name:               .skip 8
bytes_per_sector:       .skip 2
sectors_per_cluster:    .skip 1
reserved_sectors:       .skip 2
fat_count:              .skip 1
root_entries:           .skip 2
total_sectors:          .skip 2
media:                  .skip 1
sectors_per_fat:        .skip 2
sectors_per_track:      .skip 2
heads:                  .skip 2
hidden_sectors:         .skip 4
total_sectors_32:       .skip 4
drive_number:           .skip 1
                        .skip 1
boot_signature:         .skip 1
volume_id:              .skip 4
volume_label:           .skip 11
file_system:            .skip 8

start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    $BOOT_ADDRESS, %sp
        sti
        cld
        // Some BIOSes enter at 07C0:0000.
        ljmpw   $0, $1f
1:      movb    %dl, drive

        movb    $DISK_EXTENSIONS_CHECK, %ah
        movw    $EXTENSIONS_ASKED, %bx
        int     $DISK_SERVICES
        jc      2f
        cmpw    $EXTENSIONS_ANSWER, %bx
        jne     2f
        testb   $EXTENSIONS_PACKET_ACCESS, %cl
        jz      2f
        incb    extended
2:
        // The drive's geometry as the BIOS addresses it; where it says
        // nothing, the volume's own.
        movb    $DISK_PARAMETERS, %ah
        movb    drive, %dl
        xorw    %di, %di
        int     $DISK_SERVICES
        pushw   $0
        popw    %es
        jc      3f
        andw    $0x3F, %cx
        jz      3f
        movw    %cx, sectors_per_track
        movb    %dh, %dl
        xorb    %dh, %dh
        incw    %dx
        movw    %dx, heads
3:
        movw    reserved_sectors, %ax
        decw    %ax
        movw    %ax, remaining

read_run:
        // Sectors up to the next 32 KiB of memory, or those left.
        movw    segment, %ax
        shrw    $SECTOR_BITS, %ax
        andw    $SECTORS_PER_RUN - 1, %ax
        movw    $SECTORS_PER_RUN, %cx
        subw    %ax, %cx
        cmpw    remaining, %cx
        jbe     4f
        movw    remaining, %cx
4:      cmpb    $0, extended
        je      chs_read
        movw    %cx, packet_count
        movw    segment, %ax
        movw    %ax, packet_segment
        movw    sector, %ax
        movw    %ax, packet_sector
        movw    $READ_ATTEMPTS, %bp
5:      movb    $DISK_EXTENDED_READ, %ah
        movb    drive, %dl
        movw    $packet, %si
        int     $DISK_SERVICES
        jnc     advance
        call    reset
        jmp     5b

chs_read:
        // Up to the end of the track, too: a BIOS may not read across one.
        movw    sector, %ax
        xorw    %dx, %dx
        divw    sectors_per_track
        movw    sectors_per_track, %bx
        subw    %dx, %bx
        cmpw    %bx, %cx
        jbe     6f
        movw    %bx, %cx
6:      movw    %cx, packet_count
        incw    %dx
        movw    %dx, %bx
        xorw    %dx, %dx
        divw    heads
        // AX: cylinder, DX: head, BL: sector.
        movb    %al, %ch
        movb    %ah, %cl
        shlb    $6, %cl
        orb     %bl, %cl
        movb    %dl, %dh
        movw    $READ_ATTEMPTS, %bp
7:      movw    segment, %es
        xorw    %bx, %bx
        movb    packet_count, %al
        movb    $DISK_READ, %ah
        movb    drive, %dl
        int     $DISK_SERVICES
        pushw   $0
        popw    %es
        jnc     advance
        pushw   %cx
        pushw   %dx
        call    reset
        popw    %dx
        popw    %cx
        jmp     7b

advance:
        movw    packet_count, %ax
        addw    %ax, sector
        subw    %ax, remaining
        shlw    $SECTOR_BITS, %ax
        addw    %ax, segment
        cmpw    $0, remaining
        jne     read_run

        // Enter the program as DOS would.
        movw    $LOAD_SEGMENT, %ax
        movw    %ax, %es
        cmpw    $MZ_SIGNATURE, %es:0
        jne     failed
        addw    %es:MZ_HEADER_PARAGRAPHS, %ax
        movw    %ax, %bx
        addw    %es:MZ_CS, %ax
        movw    %ax, entry_segment
        movw    %es:MZ_IP, %ax
        movw    %ax, entry_offset
        addw    %es:MZ_SS, %bx
        movw    %es:MZ_SP, %ax
        cli
        movw    %bx, %ss
        movw    %ax, %sp
        sti
        movb    drive, %dl
        ljmpw   *entry_offset

// A failed read resets the drive and tries again, READ_ATTEMPTS times in
// all (a floppy's motor may still be starting); BP counts them.
reset:
        decw    %bp
        jz      failed
        movb    $DISK_RESET, %ah
        movb    drive, %dl
        int     $DISK_SERVICES
        ret

failed:
        movw    $message, %si
8:      lodsb
        testb   %al, %al
        jz      9f
        movb    $VIDEO_TELETYPE, %ah
        xorw    %bx, %bx
        int     $VIDEO_SERVICES
        jmp     8b
9:      movb    $KEYBOARD_READ, %ah
        int     $KEYBOARD_SERVICES
        int     $BOOTSTRAP

message:
        .asciz  "TKW: the disk cannot be read. Press a key to try again.\r\n"

drive:          .byte 0
extended:       .byte 0
sector:         .word 1
segment:        .word LOAD_SEGMENT
remaining:      .word 0
entry_offset:   .word 0
entry_segment:  .word 0
// The extended read's packet.
packet:         .byte 16, 0
packet_count:   .word 0
                .word 0
packet_segment: .word 0
packet_sector:  .word 0, 0, 0, 0

        .org 510
        .word 0xAA55

        .section .note.GNU-stack, "", @progbits
