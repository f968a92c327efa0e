; System image for the BIOS tests: write a file onto the ibm-3740 disk in
; drive A with nothing but BIOS calls, laid out as the BDOS would lay it out,
; so that cpmtools on the host can read it back.  BIOSOUT.TXT, user 0, 16
; records in blocks 2 and 3 (track 2 logical sectors 16-25, then track 3
; logical sectors 0-5, all through SECTRAN); record k is 128 bytes of 'a'+k.
; The directory entry goes into the first slot of logical directory sector 0,
; which keeps the other three entries of that sector as they were.
;
; Output: "W=" and the status of every WRITE, then "END".
        .include "bios_test.inc"

; The ibm-3740 numbers written out, not the machine map's: a check of it.
SPT         .equ    26
OFF         .equ    2
RECORDS     .equ    16
FIRST_BLOCK .equ    2

start:
        ld      sp,stack_top
        ld      c,0
        ld      e,0
        call    BIOS_SELDSK
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ld      (xlt),de
        SAY     t_w

        ; directory: read logical sector 0, replace entry 0, write it back
        ld      hl,0
        ld      de,sector
        call    locate
        call    BIOS_READ
        call    pr_hex8
        ld      hl,entry
        ld      de,sector
        ld      b,32
dir_copy:
        ld      a,(hl)
        ld      (de),a
        inc     hl
        inc     de
        djnz    dir_copy
        ld      c,1                     ; a directory write
        call    BIOS_WRITE
        call    pr_hex8

        ; data records
        ld      c,0
record_next:
        push    bc
        ld      a,'a'
        add     a,c
        ld      hl,sector
        ld      b,128
fill:
        ld      (hl),a
        inc     hl
        djnz    fill
        pop     bc
        push    bc
        ld      l,c
        ld      h,0
        ld      de,FIRST_BLOCK * 8
        add     hl,de
        ld      de,sector
        call    locate
        ld      c,0
        call    BIOS_WRITE
        call    pr_space
        call    pr_hex8
        pop     bc
        inc     c
        ld      a,c
        cp      RECORDS
        jr      nz,record_next
        call    pr_crlf
        SAY     t_end
        call    pr_crlf
        TEST_END

t_w:        .ascii  "W="
            .byte   0
t_end:      .ascii  "END"
            .byte   0

entry:      .byte   0
            .ascii  "BIOSOUT TXT"
            .byte   0, 0, 0, RECORDS
            .byte   FIRST_BLOCK, FIRST_BLOCK + 1
            .byte   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

xlt:        .word   0
sector:     .space  128
            .space  128
stack_top:

        .include "print.inc"
        .include "bios_disk.inc"
