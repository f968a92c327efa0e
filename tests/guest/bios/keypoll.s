; A BIOS stand-in for the key status from a terminal: how many requests a
; guest polling flat out makes before it sees a key that waits at the host.
;
; Each round prints "R" and asks the status a few times (no key yet, so the
; console's count of requests in a row is somewhere in its cycle), then runs
; for about two seconds at the paced rate without touching a port, while the
; test types a key.  Then it polls (IN, INC, OR, JR: four instructions a
; request), counting the requests until the status says a key is waiting,
; and prints the count as four hex digits, "=", the key in hex and a space:
;
;   R0004=61 R0001=62 ...
        .include "machine.inc"

PRE_POLLS       .equ    37              ; requests before the quiet second

start:
        ld      sp,0xF000
round:
        ld      a,'R'
        out     (PORT_CON_DATA),a
        ld      b,PRE_POLLS
pre:
        in      a,(PORT_CON_STATUS)
        djnz    pre
        ld      c,4                     ; 4 x 65536 x 4 instructions, ~2 s paced
quiet_outer:
        ld      de,0
quiet:
        dec     de
        ld      a,d
        or      e
        jr      nz,quiet
        dec     c
        jr      nz,quiet_outer
        ld      hl,0
poll:
        inc     hl
        in      a,(PORT_CON_STATUS)
        or      a
        jr      z,poll
        ld      a,h
        call    hex8
        ld      a,l
        call    hex8
        ld      a,'='
        out     (PORT_CON_DATA),a
        in      a,(PORT_CON_DATA)
        call    hex8
        ld      a,' '
        out     (PORT_CON_DATA),a
        jr      round

; A as two hex digits
hex8:
        push    af
        rrca
        rrca
        rrca
        rrca
        call    hex4
        pop     af
        ; falls through to hex4
hex4:
        and     0x0F
        add     a,0x90
        daa
        adc     a,0x40
        daa
        out     (PORT_CON_DATA),a
        ret
