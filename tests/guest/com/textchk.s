; TEXTCHK: reads the file named on the command line record by record, as an
; assembler reads its source, and checks it is CP/M text: every line ends
; with CR LF, and the text ends at a 1Ah before the end of the file.
; Prints "LINES nnnn OK" (nnnn the lines, in hexadecimal), or "BAD LF" (a
; line feed without its carriage return), "BAD CR" (a carriage return
; without its line feed), "NO EOF" (no 1Ah), "NO FILE".

        .include "cpm.inc"

        ld      de,DEFAULT_FCB
        ld      c,F_OPEN
        call    BDOS
        inc     a
        ld      de,nofile
        jr      z,say
        xor     a
        ld      (DEFAULT_FCB + FCB_CR),a
next_record:
        ld      de,DEFAULT_FCB
        ld      c,F_READ
        call    BDOS
        or      a
        ld      de,noeof
        jr      nz,say
        ld      hl,DEFAULT_DMA
        ld      b,RECORD_SIZE
next_byte:
        ld      c,(hl)
        ld      a,c
        cp      EOF_CHAR
        jr      z,at_eof
        ld      a,(prev)
        cp      CR
        jr      nz,no_cr_before
        ld      a,c
        cp      LF
        ld      de,badcr
        jr      nz,say
        push    hl
        ld      hl,(lines)
        inc     hl
        ld      (lines),hl
        pop     hl
        jr      keep
no_cr_before:
        ld      a,c
        cp      LF
        ld      de,badlf
        jr      z,say
keep:
        ld      a,c
        ld      (prev),a
        inc     hl
        djnz    next_byte
        jr      next_record
at_eof:
        ld      a,(prev)
        cp      CR
        ld      de,badcr
        jr      z,say
        ld      de,linesmsg
        ld      c,F_PRINT
        call    BDOS
        ld      a,(lines + 1)
        call    hex
        ld      a,(lines)
        call    hex
        ld      de,okmsg
say:
        ld      c,F_PRINT
        jp      BDOS

; A as two hexadecimal digits.
hex:
        push    af
        rrca
        rrca
        rrca
        rrca
        call    digit
        pop     af
digit:
        and     0x0F
        add     a,'0'
        cp      '9' + 1
        jr      c,put
        add     a,'A' - '9' - 1
put:
        ld      e,a
        ld      c,F_CONOUT
        jp      BDOS

prev:   .byte   0
lines:  .word   0
linesmsg: .ascii "LINES $"
okmsg:  .ascii  " OK$"
badlf:  .ascii  "BAD LF$"
badcr:  .ascii  "BAD CR$"
noeof:  .ascii  "NO EOF$"
nofile: .ascii  "NO FILE$"
