; System image for the BIOS tests: the printer, the punch and the reader
; through the jump table alone, as a CP/M system of the user's own uses
; our BIOS.  LIST gets "LIST" CR LF and the bytes 00h 80h FFh 1Ah; PUNCH
; gets "PUNCH" and 00h FFh; then READER is read until it has given 1Ah
; three times (its end stays at the end).
;
; Output:
;   LISTST=ll
;   READER=<each byte in hex>
        .include "bios_test.inc"

start:
        ld      sp,stack_top

        ld      hl,list_text
        ld      b,list_end - list_text
list_next:
        ld      c,(hl)
        call    BIOS_LIST
        inc     hl
        djnz    list_next

        ld      hl,punch_text
        ld      b,punch_end - punch_text
punch_next:
        ld      c,(hl)
        call    BIOS_PUNCH
        inc     hl
        djnz    punch_next

        SAY     t_listst
        call    BIOS_LISTST
        call    pr_hex8
        call    pr_crlf

        SAY     t_reader
        ld      b,3                     ; ends still to see
reader_next:
        call    BIOS_READER
        call    pr_hex8
        cp      0x1A
        jr      nz,reader_next
        djnz    reader_next
        call    pr_crlf
        TEST_END

list_text:
        .ascii  "LIST\r\n"
        .byte   0x00, 0x80, 0xFF, 0x1A
list_end:
punch_text:
        .ascii  "PUNCH"
        .byte   0x00, 0xFF
punch_end:

t_listst:   .ascii  "LISTST="
            .byte   0
t_reader:   .ascii  "READER="
            .byte   0

            .space  64
stack_top:

        .include "print.inc"
