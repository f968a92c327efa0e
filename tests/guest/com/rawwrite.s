; RAWWRITE: writes record 0 of DATA.BIN, 128 'Z's, with a random write
; (function 34) and no close, prints '!' and waits for a key.  The record
; is already allocated, so only a data sector reaches the disk and the
; directory is not written: the folder drive tests see the change reach
; the folder only by the last write-back at exit.

        .include "cpm.inc"

        ld      de,fcb
        ld      c,F_OPEN
        call    BDOS
        ld      hl,DEFAULT_DMA
        ld      b,RECORD_SIZE
fill:
        ld      (hl),'Z'
        inc     hl
        djnz    fill
        ld      de,fcb
        ld      c,F_WRITERAND
        call    BDOS
        ld      e,'!'
        ld      c,F_CONOUT
        call    BDOS
        ld      c,F_CONIN
        call    BDOS
        ret

fcb:    .byte   0
        .ascii  "DATA    BIN"
        .space  FCB_SIZE - 1 - FILENAME_LEN
