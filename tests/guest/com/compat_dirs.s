; The directory the way directory sorters and unerase tools see it.
; Prints one line per step:
;   ALL    search first/next with DR = '?': how many entries come back (the
;          whole directory), how many of them are free, the names in use
;   ERA    X.DAT (three extents) deleted; the '?' search again: each of its
;          entries still there with E5h in the user byte, name, extent and
;          blocks as they were
;   UNERA  those entries given back to user 0 by writing the directory
;          records through the BIOS (SELDSK, SETTRK, SECTRAN, SETSEC,
;          SETDMA, WRITE type 1), function 37 to log the drive in again,
;          then X.DAT read to its end and its size
;   LIST   search first/next for *.* with console output, a status check and
;          direct console output between the calls: the same names
;   OPEN   the same search with an open, a read and a close of another file
;          between first and next (what next finds is not defined, but it
;          must come to the end); then search first, function 13 and
;          search next, which ends at once

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack
        call    t_msg
        .ascii  "ALL $"
        call    scanall
        call    t_crlf

        call    t_msg
        .ascii  "ERA $"
        ld      de,fx
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "ERA=$"
        call    t_msg
        .ascii  "ENTRY/EX/BLOCK $"
        xor     a
        ld      (nfound),a
        ld      hl,0
        ld      (ndir),hl
        ld      de,fq
        ld      c,F_FIRST
sq1:    call    BDOS
        cp      0xFF
        jr      z,sq3
        call    entry
        ld      a,(hl)
        cp      0xE5
        jr      nz,sq2
        call    isx
        jr      nz,sq2
        call    keep                    ; remember where it is, with user 0
        ld      a,'/'
        call    t_chr
        ld      de,DIR_EX
        add     hl,de
        ld      a,(hl)
        call    t_hex
        ld      a,'/'
        call    t_chr
        ld      de,DIR_AL-DIR_EX
        add     hl,de
        ld      a,(hl)
        call    t_hexsp
sq2:    ld      hl,(ndir)
        inc     hl
        ld      (ndir),hl
        ld      c,F_NEXT
        jr      sq1
sq3:    ld      a,(nfound)
        call    t_ahex
        .ascii  "FOUND=$"
        call    t_crlf

        call    t_msg
        .ascii  "UNERA $"
        call    unera
        ld      de,1
        ld      c,F_RESETDRV
        call    BDOS
        ld      de,fx
        call    t_open
        call    t_readback
        ld      hl,(t_bad)
        call    t_hldec
        .ascii  "BAD=$"
        ld      de,fx
        ld      c,F_SIZE
        call    BDOS
        ld      hl,(fx+FCB_R0)
        call    t_hldec
        .ascii  "SIZE=$"
        call    t_crlf

        call    t_msg
        .ascii  "LIST $"
        ld      de,fall
        ld      c,F_FIRST
ls1:    call    BDOS
        cp      0xFF
        jr      z,ls2
        call    entry
        ex      de,hl
        call    t_name
        call    t_sp
        ld      c,F_CONST               ; a key to stop the listing?
        call    BDOS
        ld      e,'.'
        ld      c,F_DIRIO
        call    BDOS
        ld      e,' '
        ld      c,F_CONOUT
        call    BDOS
        ld      c,F_NEXT
        jr      ls1
ls2:    call    t_ahex
        .ascii  "END=$"
        call    t_crlf

        call    t_msg
        .ascii  "OPEN $"
        ld      de,fall
        ld      c,F_FIRST
        call    BDOS
        call    t_ahex
        .ascii  "FIRST=$"
        ld      de,fx
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        ld      de,fx
        ld      c,F_READ
        call    BDOS
        ld      de,fx
        ld      c,F_CLOSE
        call    BDOS
        ld      b,0
op1:    push    bc
        ld      c,F_NEXT
        call    BDOS
        pop     bc
        inc     b
        cp      0xFF
        jr      nz,op1
        call    t_msg
        .ascii  "LAST=$"
        call    t_hex
        ld      a,'/'
        call    t_chr
        ld      a,b
        cp      65
        ld      a,'+'                   ; it did end, within the directory
        jr      c,op2
        ld      a,'-'
op2:    call    t_chr
        call    t_sp
        ld      de,fall
        ld      c,F_FIRST
        call    BDOS
        call    t_ahex
        .ascii  "FIRST=$"
        ld      c,F_RESETDISK
        call    BDOS
        ld      c,F_NEXT
        call    BDOS
        call    t_ahex
        .ascii  "NEXT=$"
        ld      c,F_NEXT
        call    BDOS
        call    t_ahex
        .ascii  "NEXT=$"
        jp      t_end

; A = directory code after search first/next: HL -> the entry at DMA
entry:  rrca
        rrca
        rrca
        ld      l,a
        ld      h,0
        ld      de,DEFAULT_DMA
        add     hl,de
        ret

; the whole directory through a DR = '?' search: count, free entries,
; then "U:NAME.TYP" of every entry in use
scanall:
        ld      hl,0
        ld      (ndir),hl
        xor     a
        ld      (nfree),a
        ld      de,fq
        ld      c,F_FIRST
sa1:    call    BDOS
        cp      0xFF
        jr      z,sa3
        call    entry
        ld      a,(hl)
        cp      0xE5
        jr      nz,sa2
        ld      a,(nfree)
        inc     a
        ld      (nfree),a
        jr      sa4
sa2:    ld      (names),hl
        ld      hl,namebuf
        push    hl
        ex      de,hl
        ld      hl,(names)
        ld      bc,12
        ldir
        pop     de
        ld      a,(de)
        call    t_hex
        ld      a,':'
        call    t_chr
        call    t_name
        call    t_sp
sa4:    ld      hl,(ndir)
        inc     hl
        ld      (ndir),hl
        ld      c,F_NEXT
        jr      sa1
sa3:    ld      hl,(ndir)
        call    t_hldec
        .ascii  "ENTRIES=$"
        ld      a,(nfree)
        ld      l,a
        ld      h,0
        call    t_hldec
        .ascii  "FREE=$"
        ret


; HL -> entry: Z if its name is X.DAT (attribute bits ignored)
isx:    push    hl
        push    de
        push    bc
        inc     hl
        ld      de,fx+1
        ld      b,11
ix1:    ld      a,(de)
        xor     (hl)
        and     0x7F
        jr      nz,ix2
        inc     hl
        inc     de
        djnz    ix1
ix2:    pop     bc
        pop     de
        pop     hl
        ret

; HL -> a deleted entry of X.DAT: note its directory number (ndir) and
; print it
keep:   push    hl
        ld      a,(nfound)
        ld      e,a
        inc     a
        ld      (nfound),a
        ld      d,0
        ld      hl,found
        add     hl,de
        add     hl,de
        ld      de,(ndir)
        ld      (hl),e
        inc     hl
        ld      (hl),d
        ex      de,hl
        call    t_dec16
        pop     hl
        ret

; every entry noted by keep back to user 0, written through the BIOS
unera:  ld      c,F_GETDPB
        call    BDOS
        ld      (dpb),hl
        ld      c,0
        ld      e,1
        call    BIOS_SELDSK
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ld      (xlt),de
        ld      a,(nfound)
        ld      b,a
        ld      hl,found
un1:    push    bc
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        inc     hl
        push    hl
        ld      a,e
        and     3
        ld      (slot),a
        srl     d
        rr      e
        srl     d
        rr      e                       ; DE = directory record
        ld      (drec),de
        call    dirio
        ld      bc,secbuf
        call    BIOS_SETDMA
        call    BIOS_READ
        ld      a,(slot)
        rrca
        rrca
        rrca
        ld      e,a
        ld      d,0
        ld      hl,secbuf
        add     hl,de
        ld      (hl),0                  ; user 0 again
        call    dirio
        ld      c,1
        call    BIOS_WRITE
        call    t_ahex
        .ascii  "WRITE=$"

        pop     hl
        pop     bc
        djnz    un1
        ret

; track and sector of directory record drec, through the DPB and SECTRAN
dirio:  ld      hl,(dpb)
        ld      e,(hl)
        inc     hl
        ld      d,(hl)                  ; SPT
        ld      bc,13
        add     hl,bc
        dec     hl
        ld      c,(hl)
        inc     hl
        ld      b,(hl)                  ; OFF
        ld      hl,(drec)
dio1:   or      a
        sbc     hl,de
        jr      c,dio2
        inc     bc
        jr      dio1
dio2:   add     hl,de
        push    hl
        call    BIOS_SETTRK
        pop     bc
        ld      de,(xlt)
        call    BIOS_SECTRAN
        ld      b,h
        ld      c,l
        jp      BIOS_SETSEC

        .include "bdos_testlib.inc"

fq:     .byte   '?'
        .ascii  "???????????"
        .byte   '?',0,0,0
        .space  20
fall:   .byte   0
        .ascii  "???????????"
        .space  24
fx:     .byte   0
        .ascii  "X       DAT"
        .space  24
ndir:   .word   0
nfree:  .byte   0
nfound: .byte   0
names:  .word   0
dpb:    .word   0
xlt:    .word   0
drec:   .word   0
slot:   .byte   0
found:  .space  16
namebuf:
        .space  12
secbuf: .space  128
        .space  128
stack:
