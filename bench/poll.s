; A guest that polls the console status flat out and never reads a key, as
; a game or an editor does between screen updates.  Assembled at 0xFA00 it
; stands in for the BIOS image:
;
;   cpmbox -m empty.bin -s poll.bin
;
; Two instructions a request, so at the paced rate the console is asked
; about 250000 times a second.

start:
        in      a,(0)
        jr      start
