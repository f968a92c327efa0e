; HELLO: a greeting, then whatever followed the command word.
;
;   A>HELLO WORLD
;   Hello from cpmbox!
;   Command tail: ' WORLD'
;
; Ends with RET, so the command processor takes over again without
; being reloaded from disk.

        .include "machine.inc"

        ld      de,greeting
        ld      c,9
        call    BDOS_VECTOR
        ld      a,(DEFAULT_DMA)         ; tail length
        or      a
        ret     z
        ld      b,a
        ld      de,tailmsg
        ld      c,9
        push    bc
        call    BDOS_VECTOR
        pop     bc
        ld      hl,DEFAULT_DMA+1
tail:
        ld      e,(hl)
        ld      c,2
        push    bc
        push    hl
        call    BDOS_VECTOR
        pop     hl
        pop     bc
        inc     hl
        djnz    tail
        ld      de,closing
        ld      c,9
        jp      BDOS_VECTOR             ; its RET goes back to the CCP

greeting:
        .ascii  "\r\nHello from cpmbox!$"
tailmsg:
        .ascii  "\r\nCommand tail: '$"
closing:
        .ascii  "'\r\n$"
