; Provokes one BDOS error, chosen by the digit after the command name:
;   1 write to a file the host made read-only      -> File R/O
;   2 delete a file made read-only by function 30  -> File R/O
;   3 rename a read-only file                      -> File R/O
;   4 make a file on a drive set R/O (function 28) -> R/O
;   5 select drive F: (function 14)                -> Select
;   6 open a file on drive G: by its FCB           -> Select
;   7 write into a track past the end of the disk  -> Bad Sector, continue
;   8 ^S then ^C typed during output              -> warm boot
;   9 no error: overwrite the CCP area, use the files, warm boot
;   0 a directory sector changed behind the BDOS -> drive R/O, then R/O
; 1 to 6 must end in a warm boot after the key; "NOT REACHED" would show
; that they did not.  7 goes on after the key, prints the write results and
; puts the disk back as it was.  8 takes the key before the ^S with direct
; input and echoes it raw, so that the pause comes in its own output.

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack
        ld      a,(DEFAULT_DMA+2)
        sub     '0'
        cp      10
        jp      nc,t_end
        add     a,a
        ld      l,a
        ld      h,0
        ld      de,cases
        add     hl,de
        ld      a,(hl)
        inc     hl
        ld      h,(hl)
        ld      l,a
        jp      (hl)
cases:  .word   c0, c1, c2, c3, c4, c5, c6, c7, c8, c9

; rewrite directory record 1 through the BIOS with one byte of a free entry
; changed: the next directory scan sees a checksum it did not record
c0:     ld      c,0
        ld      hl,secbuf
        call    t_dirread
        ld      hl,secbuf+5
        inc     (hl)
        ld      c,1
        call    BIOS_WRITE
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "RO=$"
        ld      de,fnew                 ; not there: the whole directory is read
        ld      c,F_FIRST
        call    BDOS
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "RO=$"
        ld      de,fnew
        ld      c,F_MAKE
        call    BDOS
        jp      notreached

c1:     ld      de,fro
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      de,fro
        ld      c,F_WRITE
        call    BDOS
        jr      notreached

c2:     ld      a,(fw+FCB_TYPE)
        or      ATTR_BIT
        ld      (fw+FCB_TYPE),a
        ld      de,fw
        ld      c,F_SETATTR
        call    BDOS
        call    t_ahex
        .ascii  "ATTR=$"
        ld      de,fw
        ld      c,F_DELETE
        call    BDOS
        jr      notreached

c3:     ld      de,fren
        ld      c,F_RENAME
        call    BDOS
        jr      notreached

c4:     ld      c,F_WRPROT
        call    BDOS
        ld      de,fnew
        ld      c,F_MAKE
        call    BDOS
        jr      notreached

c5:     ld      e,5
        ld      c,F_SELECT
        call    BDOS
        jr      notreached

c6:     ld      de,fg
        ld      c,F_OPEN
        call    BDOS
        ; falls through to notreached
notreached:
        call    t_msg
        .ascii  "NOT REACHED$"
        jp      t_end

; move the directory of A: to the last track (OFF = 76): block 3 then runs
; past it, so the 11th record of a new file cannot be written
c7:     ld      c,F_GETDPB
        call    BDOS
        ld      (dpbptr),hl
        ld      de,DPB_OFF
        add     hl,de
        ld      (hl),76
        ld      de,1
        ld      c,F_RESETDRV
        call    BDOS
        ld      de,fnew
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        call    t_msg
        .ascii  "WRITES=$"
        ld      b,12
c7a:    push    bc
        ld      de,fnew
        ld      c,F_WRITE
        call    BDOS
        call    t_hex
        pop     bc
        djnz    c7a
        call    t_msg
        .ascii  " BACK $"
        ld      hl,(dpbptr)
        ld      de,DPB_OFF
        add     hl,de
        ld      (hl),2
        ld      de,1
        ld      c,F_RESETDRV
        call    BDOS
        ld      de,fro
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        jp      t_end

; waits for the key by polling, as a script's next line only comes then
c8:     ld      e,0xFF
        ld      c,F_DIRIO
        call    BDOS
        or      a
        jr      z,c8
        ld      e,a
        ld      c,F_DIRIO
        call    BDOS
c8a:    ld      e,'.'
        ld      c,F_CONOUT
        call    BDOS
        jr      c8a

; the BDOS keeps nothing in the CCP area: wipe it, then make a file there
c9:     ld      hl,CCP_BASE
        ld      bc,CCP_SIZE
c9a:    ld      (hl),0xED               ; ED ED: fatal if anything ran it
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,c9a
        ld      de,fnew
        call    t_mkfile
        ld      c,F_RESET

        jp      BDOS

        .include "bdos_testlib.inc"

fro:    .byte   0
        .ascii  "RO      TXT"
        .space  24
fw:     .byte   0
        .ascii  "W       TXT"
        .space  24
fren:   .byte   0
        .ascii  "RO      TXT"
        .byte   0,0,0,0
        .byte   0
        .ascii  "RENAMED TXT"
        .space  8
fnew:   .byte   0
        .ascii  "NEW     DAT"
        .space  24
fg:     .byte   7
        .ascii  "ANY     DAT"
        .space  24
dpbptr: .word   0
secbuf: .space  128
        .space  128
stack:
