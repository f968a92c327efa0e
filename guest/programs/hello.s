; HELLO: a greeting, then whatever followed the command word.
;
;   A>HELLO WORLD
;   Hello from cpmbox!
;   Command tail: ' WORLD'
;
; Ends with RET, so the command processor takes over again without
; being reloaded from disk.

        .include "cpm.inc"

        ld      de,greeting
        ld      c,F_PRINT
        call    BDOS
        ld      a,(CMD_TAIL)            ; tail length
        or      a
        ret     z
        ld      b,a
        ld      de,tailmsg
        ld      c,F_PRINT
        push    bc
        call    BDOS
        pop     bc
        ld      hl,CMD_TAIL+1
tail:
        ld      e,(hl)
        ld      c,F_CONOUT
        push    bc
        push    hl
        call    BDOS
        pop     hl
        pop     bc
        inc     hl
        djnz    tail
        ld      de,closing
        ld      c,F_PRINT
        jp      BDOS                    ; its RET goes back to the CCP

greeting:
        .ascii  "Hello from cpmbox!$"

tailmsg:
        .ascii  "\r\nCommand tail: '$"
closing:
        .ascii  "'\r\n$"
