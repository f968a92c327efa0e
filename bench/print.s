; A guest that prints text flat out, as TYPE of a long file does: lines of
; 79 characters and CR LF, so the screen scrolls at every line.  The cost
; per guest byte of the console output:
;
;   cpmbox -m empty.bin -s print.bin        (paced, host CPU per second)
;   cpmbox-fast -n COUNT -m empty.bin -s print.bin
;
; 480 instructions a line of 81 bytes.

start:
        ld      c,'!'
line:
        ld      b,79
char:
        ld      a,c
        out     (1),a
        inc     c
        res     7,c             ; stays in 00h-7Fh
        set     5,c             ; and printable, 20h-7Fh
        djnz    char
        ld      a,13
        out     (1),a
        ld      a,10
        out     (1),a
        jr      line
