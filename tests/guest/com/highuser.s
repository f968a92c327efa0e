; HIGHUSER: makes HIGH.DAT, one record of 'H's, in user 20 (function 32
; takes user numbers up to 31, the CCP's USER only up to 15), and goes back
; to user 0.  The folder drive tests check such a file is named at exit.

        .include "cpm.inc"

HIGH_USER       .equ    20

        ld      e,HIGH_USER
        ld      c,F_USER
        call    BDOS
        ld      de,fcb
        ld      c,F_MAKE
        call    BDOS
        ld      hl,DEFAULT_DMA
        ld      b,RECORD_SIZE
fill:
        ld      (hl),'H'
        inc     hl
        djnz    fill
        ld      de,fcb
        ld      c,F_WRITE
        call    BDOS
        ld      de,fcb
        ld      c,F_CLOSE
        call    BDOS
        ld      e,0
        ld      c,F_USER
        call    BDOS
        ret

fcb:    .byte   0
        .ascii  "HIGH    DAT"
        .space  FCB_SIZE - 1 - FILENAME_LEN
