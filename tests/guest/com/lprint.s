; LPRINT: prints on the printer through BDOS function 5, one byte a call,
; as a BASIC program's LPRINT does, then "DONE" on the console.
;
;   LPRINT      the report below: text lines ended CR LF, a tab, a form
;               feed, and the bytes 00h, 80h, FFh and 1Ah, which the
;               printer must get as they are
;   LPRINT n    n lines of 64 bytes instead (n up to 65535), for the tests
;               that fill a file system or outrun a pipe

        .include "cpm.inc"

LINE_LEN        .equ    64

        ld      hl,DEFAULT_DMA          ; the tail: its length, then " n"
        ld      b,(hl)
        inc     hl
        ld      de,0                    ; n
        ld      c,0                     ; digits seen
parse:
        ld      a,b
        or      a
        jr      z,parsed
        ld      a,(hl)
        inc     hl
        dec     b
        cp      ' '
        jr      z,parse
        sub     '0'
        jr      c,parsed
        cp      10
        jr      nc,parsed
        push    hl                      ; n = 10 n + digit
        ld      h,d
        ld      l,e
        add     hl,hl
        add     hl,hl
        add     hl,de
        add     hl,hl
        ld      e,a
        ld      d,0
        add     hl,de
        ex      de,hl
        pop     hl
        inc     c
        jr      parse
parsed:
        ld      a,c
        or      a
        jr      z,report
lines:
        ld      a,d
        or      e
        jr      z,done
        push    de
        ld      hl,line
        ld      b,LINE_LEN
        call    lprint
        pop     de
        dec     de
        jr      lines
report:
        ld      hl,report_text
        ld      b,report_end - report_text
        call    lprint
done:
        ld      de,t_done
        ld      c,F_PRINT
        call    BDOS
        ret

; HL -> B bytes for the printer
lprint:
        ld      e,(hl)
        push    bc
        push    hl
        ld      c,F_LSTOUT
        call    BDOS
        pop     hl
        pop     bc
        inc     hl
        djnz    lprint
        ret

report_text:
        .ascii  "LPRINT REPORT\r\n"
        .ascii  "\tTAB\r\n"
        .ascii  "\fPAGE 2\r\n"
        .byte   0x00, 0x80, 0xFF, 0x1A
        .ascii  "\r\nEND\r\n"
report_end:

line:
        .ascii  "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFG\r\n"
line_end:
        .if     line_end - line - LINE_LEN
        .error  "lprint: a line is 64 bytes"
        .endif

t_done: .ascii  "DONE\r\n$"
