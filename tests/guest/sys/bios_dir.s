; System image for the BIOS tests: read a cpmtools-made ibm-3740 disk in
; drive A the way the BDOS does, through the DPH's translate table.  Finds
; the first used directory entry (track 2, logical sectors 0-15) and types
; every record its first extent maps.
;
; Output: "FOUND uu NAME----TYP RC=rr" CR LF, then the file's records as
; they are, then CR LF "END" CR LF; or "NONE" CR LF; "ERR" on a failed READ.
        .include "bios_test.inc"

; The ibm-3740 numbers written out, not the machine map's: a check of it.
SPT         .equ    26
OFF         .equ    2
DIR_RECORDS .equ    16

start:
        ld      sp,stack_top
        ld      c,0
        ld      e,0
        call    BIOS_SELDSK
        ld      e,(hl)                  ; XLT from the DPH
        inc     hl
        ld      d,(hl)
        ld      (xlt),de

        ld      bc,0                    ; logical directory record
dir_next:
        push    bc
        ld      h,b
        ld      l,c
        ld      de,dirsec
        call    read_record
        pop     bc
        ld      hl,dirsec
        ld      e,4
entry_next:
        ld      a,(hl)
        cp      0xE5
        jr      nz,found
        push    de
        ld      de,32
        add     hl,de
        pop     de
        dec     e
        jr      nz,entry_next
        inc     bc
        ld      a,c
        cp      DIR_RECORDS
        jr      nz,dir_next
        SAY     t_none
        call    pr_crlf
        TEST_END

found:
        ld      de,entry                ; keep the entry: dirsec is reused
        ld      b,32
copy_next:
        ld      a,(hl)
        ld      (de),a
        inc     hl
        inc     de
        djnz    copy_next

        SAY     t_found
        ld      a,(entry)
        call    pr_hex8
        call    pr_space
        ld      hl,entry + 1
        ld      b,11
name_next:
        ld      a,(hl)
        and     0x7F
        ld      c,a
        call    pr_char
        inc     hl
        djnz    name_next
        SAY     t_rc
        ld      a,(entry + 15)
        call    pr_hex8
        call    pr_crlf

        ; record r of the extent: block = entry[16 + r / 8],
        ; absolute record = 8 block + r mod 8
        ld      a,(entry + 15)
        or      a
        jr      z,records_done
        ld      b,a
        ld      c,0
record_next:
        push    bc
        ld      a,c
        rrca
        rrca
        rrca
        and     0x1F
        ld      e,a
        ld      d,0
        ld      hl,entry + 16
        add     hl,de
        ld      l,(hl)
        ld      h,0
        add     hl,hl
        add     hl,hl
        add     hl,hl
        ld      a,c
        and     7
        or      l
        ld      l,a
        ld      de,datasec
        call    read_record
        ld      hl,datasec
        ld      b,128
type_next:
        ld      c,(hl)
        call    pr_char
        inc     hl
        djnz    type_next
        pop     bc
        inc     c
        djnz    record_next
records_done:
        call    pr_crlf
        SAY     t_end
        call    pr_crlf
        TEST_END

t_found:    .ascii  "FOUND "
            .byte   0
t_rc:       .ascii  " RC="
            .byte   0
t_none:     .ascii  "NONE"
            .byte   0
t_end:      .ascii  "END"
            .byte   0

xlt:        .word   0
entry:      .space  32
dirsec:     .space  128
datasec:    .space  128
            .space  128
stack_top:

        .include "print.inc"
        .include "bios_disk.inc"
