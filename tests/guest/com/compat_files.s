; File access the way copy tools, editors and language runtimes do it.
; Prints one line per step:
;   COPY   PIP-style loop (open source, delete and make the destination,
;          read and write sequentially until end of file, close both):
;          A:SRC.DAT to B:DST.DAT by the FCB drive bytes, then user 3's
;          USR.DAT on A: to user 0 on B: with the default drive B: and the
;          user switched before every call, as PIP's [G] option does
;   W16/W32 files of exactly 16K and 32K written sequentially: the last
;          write, function 36, close and function 35
;   READ   those and the host's H16.DAT/H32.DAT (ending exactly on an extent
;          boundary) read to the end: open, end code, records, a second
;          read at the end, function 36, close, bad records
;   APPEND a record added after reading F16.DAT to its end
;   HOLES  records 300 and 9 only, written at random: function 35, and
;          record 0 (a block never written) read sequentially through a
;          fresh FCB
;   PAST   a random write past the end, then sequential reads and a write
;   TWO    one file open in two FCBs, read in turns, 100 records apart
;   OOM    open or make (no delete), write, close; then open and read again
;   ROCL   a file only read is closed on a drive set R/O: no error
;   REUSE  an FCB closed and opened again without clearing S2

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack

; --- PIP-style copies
        call    t_msg
        .ascii  "COPY $"
        ld      hl,fsrc
        ld      de,fdst
        ld      bc,0
        call    copy
        ld      e,1
        ld      c,F_SELECT
        call    BDOS                    ; default drive B:
        call    t_msg
        .ascii  "COPY $"
        ld      hl,fusr
        ld      de,fusr2
        ld      bc,0x0300
        call    copy
        ld      e,0
        ld      c,F_SELECT
        call    BDOS

; --- extent boundaries
        call    t_msg
        .ascii  "W16 $"
        ld      de,f16
        ld      hl,128
        call    newfile
        call    t_msg
        .ascii  "W32 $"
        ld      de,f32
        ld      hl,256
        call    newfile
        ld      de,f16
        call    readall
        ld      de,f32
        call    readall
        ld      de,fh16
        call    readall
        ld      de,fh32
        call    readall

        call    t_msg
        .ascii  "APPEND $"
        ld      de,f16
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
ap1:    ld      de,f16
        ld      c,F_READ
        call    BDOS
        or      a
        jr      z,ap1
        call    t_ahex
        .ascii  "END=$"
        ld      hl,128
        ld      de,DEFAULT_DMA
        call    t_pattern
        ld      de,f16
        ld      c,F_WRITE
        call    BDOS
        call    t_ahex
        .ascii  "WRITE=$"
        ld      de,f16
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        ld      de,f16
        call    size
        call    t_crlf

; --- holes and writes past the end
        call    t_msg
        .ascii  "HOLES $"
        ld      de,fhole
        ld      (rfcb),de
        ld      c,F_DELETE
        call    BDOS
        ld      de,fhole
        call    t_fcbreset
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      hl,300
        call    rwrite
        ld      hl,9                    ; the block after record 0's
        call    rwrite
        ld      de,fhole
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        ld      de,fhole2
        call    size
        call    t_sp
        ld      de,fhole2
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      de,fhole2
        ld      c,F_READ
        call    BDOS
        call    t_ahex
        .ascii  "READ=$"
        call    t_crlf

        call    t_msg
        .ascii  "PAST $"
        ld      de,fhole
        ld      (rfcb),de
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      hl,200
        call    rwrite
        ld      de,fhole
        ld      c,F_READ
        call    BDOS
        call    t_msg
        .ascii  "READ=$"
        call    t_hex
        ld      hl,200
        call    t_verdict
        call    t_sp
        ld      de,fhole
        ld      c,F_READ
        call    BDOS
        call    t_ahex
        .ascii  "READ=$"
        ld      de,fhole
        call    t_setrand
        call    t_sp
        ld      hl,201
        ld      de,DEFAULT_DMA
        call    t_pattern
        ld      de,fhole
        ld      c,F_WRITE
        call    BDOS
        call    t_ahex
        .ascii  "WRITE=$"
        ld      de,fhole
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        ld      de,fhole
        call    size
        call    t_crlf

; --- one file, two FCBs
        call    t_msg
        .ascii  "TWO $"
        ld      de,fa
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      de,fb
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      b,100
tw0:    push    bc
        ld      de,fb
        ld      c,F_READ
        call    BDOS
        pop     bc
        djnz    tw0
        ld      hl,0
        ld      (t_bad),hl
tw1:    push    hl
        ld      de,fa
        ld      c,F_READ
        call    BDOS
        pop     hl
        or      a
        jr      nz,tw3
        call    t_check
        call    nz,t_badinc
        push    hl
        ld      de,100
        add     hl,de
        push    hl
        ld      de,fb
        ld      c,F_READ
        call    BDOS
        pop     hl
        or      a
        jr      nz,tw2
        call    t_check
        call    nz,t_badinc
tw2:    pop     hl
        inc     hl
        jr      tw1
tw3:
        call    t_ahex
        .ascii  "END=$"
        call    t_hldec
        .ascii  "RECORDS=$"
        ld      hl,(t_bad)
        call    t_hldec
        .ascii  "BAD=$"
        ld      de,fa
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        ld      de,fb
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf

; --- open, or make if it is not there
        call    t_msg
        .ascii  "OOM $"
        call    openmake
        call    openmake
        call    t_crlf

; --- closing what was only read needs no directory write
        call    t_msg
        .ascii  "ROCL $"
        ld      de,fh16
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      de,fh16
        ld      c,F_READ
        call    BDOS
        call    t_ahex
        .ascii  "READ=$"
        ld      c,F_WRPROT
        call    BDOS
        ld      de,fh16
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "RO=$"
        ld      de,1
        ld      c,F_RESETDRV
        call    BDOS
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "RO=$"
        call    t_crlf

; --- the FCB of a closed file used again as it is (S2 as the BDOS left it)
        call    t_msg
        .ascii  "REUSE $"
        xor     a
        ld      (fh32+FCB_EX),a
        ld      (fh32+FCB_CR),a

        ld      de,fh32
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      b,129
ru1:    push    bc
        ld      de,fh32
        ld      c,F_READ
        call    BDOS
        pop     bc
        or      a
        jr      nz,ru2
        djnz    ru1
ru2:
        call    t_msg
        .ascii  "READ=$"
        call    t_hex
        ld      hl,128
        call    t_verdict
        jp      t_end

; HL = source FCB, DE = destination FCB, B = source user, C = destination
; user: the copy loop, through a buffer of its own.  Prints the open and
; make results, the records copied, an error if one ended it, and the
; results of both closes.
copy:   ld      (src),hl
        ld      (dst),de
        ld      (users),bc
        call    t_fcbreset
        ld      de,(src)
        call    t_fcbreset
        call    srcuser
        ld      de,(src)
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        call    dstuser
        ld      de,(dst)
        ld      c,F_DELETE
        call    BDOS
        ld      de,(dst)
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      de,cbuf
        ld      c,F_SETDMA
        call    BDOS
        ld      hl,0
        ld      (count),hl
cp1:    call    srcuser
        ld      de,(src)
        ld      c,F_READ
        call    BDOS
        or      a
        jr      nz,cp2
        call    dstuser
        ld      de,(dst)
        ld      c,F_WRITE
        call    BDOS
        or      a
        jr      nz,cp3
        ld      hl,(count)
        inc     hl
        ld      (count),hl
        jr      cp1
cp2:    dec     a
        jr      z,cp4
        inc     a
cp3:    call    t_msg
        .ascii  "ERR=$"
        call    t_hexsp
cp4:    ld      hl,(count)
        call    t_hldec
        .ascii  "RECORDS=$"
        ld      de,DEFAULT_DMA
        ld      c,F_SETDMA
        call    BDOS
        call    srcuser
        ld      de,(src)
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "SRCCLOSE=$"
        call    dstuser
        ld      de,(dst)
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "DSTCLOSE=$"
        ld      e,0
        ld      c,F_USER
        call    BDOS
        jp      t_crlf

srcuser:
        ld      a,(users+1)
        jr      setuser
dstuser:
        ld      a,(users)
setuser:
        ld      e,a
        ld      c,F_USER
        jp      BDOS

; DE = FCB, HL = records: delete, make, write records 0 to HL - 1; prints
; make, the last write, function 36, close and the size
newfile:
        ld      (rfcb),de
        ld      (count),hl
        ld      c,F_DELETE
        call    BDOS
        ld      de,(rfcb)
        call    t_fcbreset
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      hl,0
nf1:    push    hl
        ld      de,DEFAULT_DMA
        call    t_pattern
        ld      de,(rfcb)
        ld      c,F_WRITE
        call    BDOS
        pop     hl
        or      a
        jr      nz,nf2
        inc     hl
        ld      de,(count)
        ld      a,h
        cp      d
        jr      nz,nf1
        ld      a,l
        cp      e
        jr      nz,nf1
        xor     a
nf2:
        call    t_ahex
        .ascii  "WRITE=$"
        ld      de,(rfcb)
        call    t_setrand
        call    t_sp
        ld      de,(rfcb)
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        ld      de,(rfcb)
        call    size
        jp      t_crlf

; DE = FCB: read it all, checking the pattern of every record
readall:
        ld      (rfcb),de
        call    t_msg
        .ascii  "READ $"
        call    t_name
        call    t_sp
        call    t_open
        call    t_readback
        ld      de,(rfcb)
        ld      c,F_READ
        call    BDOS
        call    t_ahex
        .ascii  "AGAIN=$"
        ld      de,(rfcb)
        call    t_setrand
        call    t_sp
        ld      de,(rfcb)
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        ld      hl,(t_bad)
        call    t_hldec
        .ascii  "BAD=$"
        jp      t_crlf

; NEW.DAT: open it, or make it when the open fails; write the record
; after the last one; close
openmake:
        ld      de,fnew
        call    t_fcbreset
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        inc     a
        jr      nz,om1
        ld      de,fnew
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
om1:    ld      de,fnew
        ld      c,F_SIZE
        call    BDOS
        ld      hl,(fnew+FCB_R0)
        push    hl
        ld      de,DEFAULT_DMA
        call    t_pattern
        ld      de,fnew
        ld      c,F_WRITERAND
        call    BDOS
        call    t_ahex
        .ascii  "WRITE=$"
        ld      de,fnew
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        pop     hl
        ld      de,fnew
        ld      (rfcb),de
        call    rread
        jp      t_sp

; DE = FCB: function 35, printed
size:   ld      (rfcb),de
        call    t_msg
        .ascii  "SIZE=$"
        ld      c,F_SIZE
        call    BDOS
        ld      de,(rfcb)
        jp      t_rand

; HL = record: its pattern written at random into the FCB at rfcb;
; prints "record=result"
rwrite: push    hl
        call    t_dec16
        ld      de,DEFAULT_DMA
        call    t_pattern
        pop     hl
        call    setrand
        ld      c,F_WRITERAND
        call    BDOS
        call    t_msg
        .ascii  "=$"
        jp      t_hexsp

; HL = record: random read from the FCB at rfcb; "record=result", and + or
; - for the pattern
rread:  push    hl
        call    t_dec16
        call    setrand
        ld      c,F_READRAND
        call    BDOS
        pop     hl
        call    t_msg
        .ascii  "=$"
        call    t_hex
        or      a
        ret     nz
        jp      t_verdict

; HL = record -> R0-R2 of the FCB at rfcb; DE = the FCB
setrand:
        ex      de,hl
        ld      hl,(rfcb)
        push    hl
        ld      bc,FCB_R0
        add     hl,bc
        ld      (hl),e
        inc     hl
        ld      (hl),d
        inc     hl
        ld      (hl),0
        pop     de
        ret

        .include "bdos_testlib.inc"

fsrc:   .byte   1
        .ascii  "SRC     DAT"
        .space  24
fdst:   .byte   2
        .ascii  "DST     DAT"
        .space  24
fusr:   .byte   1
        .ascii  "USR     DAT"
        .space  24
fusr2:  .byte   0
        .ascii  "USR     DAT"
        .space  24
f16:    .byte   0
        .ascii  "F16     DAT"
        .space  24
f32:    .byte   0
        .ascii  "F32     DAT"
        .space  24
fh16:   .byte   0
        .ascii  "H16     DAT"
        .space  24
fh32:   .byte   0
        .ascii  "H32     DAT"
        .space  24
fhole:  .byte   0
        .ascii  "HOLE    DAT"
        .space  24
fhole2: .byte   0
        .ascii  "HOLE    DAT"
        .space  24
fa:     .byte   0
        .ascii  "H32     DAT"
        .space  24
fb:     .byte   1
        .ascii  "H32     DAT"
        .space  24
fnew:   .byte   0
        .ascii  "NEW     DAT"
        .space  24
src:    .word   0
dst:    .word   0
users:  .word   0
count:  .word   0
rfcb:   .word   0
cbuf:   .space  128
        .space  128
stack:
