; A guest that works and looks for a key between stretches of its own work,
; as an editor or a game does: about 2000 instructions of computing (no
; port), then one key status request; a key that is there is read and
; echoed.  Assembled at 0xFA00 it stands in for the BIOS image:
;
;   cpmbox -m empty.bin -s keywork.bin
;
; The key latency benchmark types keys at it and times the echoes; the host
; CPU benchmark measures what it costs at the paced rate.

start:
        ld      c,8                     ; 8 x (250 + 3) instructions
work:
        ld      b,250
spin:
        djnz    spin
        dec     c
        jr      nz,work
        in      a,(0)                   ; a key?
        or      a
        jr      z,start
        in      a,(1)
        out     (1),a
        jr      start
