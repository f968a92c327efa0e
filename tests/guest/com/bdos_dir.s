; Directory functions through the BDOS on a disk prepared with cpmtools:
; search first/next (wildcards, DR = '?', other user numbers), rename,
; delete with wildcards and across extents, attributes, the allocation
; vector.  Prints one line per step.

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack

; search with wildcards in user 0: every extent of each matching file
        call    t_msg
        .ascii  "TXT $"
        ld      de,ftxt
        call    list
; DR = '?': every directory entry, free ones too
        call    t_msg
        .ascii  "ALL $"
        ld      de,fall
        call    list
; other user areas
        call    t_msg
        .ascii  "USER1 $"
        ld      e,1
        ld      c,F_USER
        call    BDOS
        ld      e,0xFF
        ld      c,F_USER
        call    BDOS
        call    t_ahex
        .ascii  "USER=$"
        ld      de,fstar
        call    list
        call    t_msg
        .ascii  "USER2 $"
        ld      e,0x12                  ; kept as 5 bits: user 18 is not user 2
        ld      c,F_USER
        call    BDOS
        ld      de,fstar
        call    list
        ld      e,2
        ld      c,F_USER
        call    BDOS
        ld      de,fstar
        call    list
        ld      e,0
        ld      c,F_USER
        call    BDOS

; rename A.TXT to X.TXT, then a file that is not there
        call    t_msg
        .ascii  "REN $"
        ld      de,fren
        ld      c,F_RENAME
        call    BDOS
        call    t_ahex
        .ascii  "A.TXT=$"
        ld      de,fren
        ld      c,F_RENAME
        call    BDOS
        call    t_ahex
        .ascii  "AGAIN=$"
        call    t_crlf
        call    t_msg
        .ascii  "TXT $"
        ld      de,ftxt
        call    list

; delete ?.TXT: X.TXT and B.TXT go, LONG.TXT and user 1's U1.TXT stay
        call    t_msg
        .ascii  "ERA $"
        ld      de,fq
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "?.TXT=$"
        ld      de,fq
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "AGAIN=$"
        call    t_crlf
        call    t_msg
        .ascii  "TXT $"
        ld      de,ftxt
        call    list

; a file of three extents: all its blocks come free
        call    t_msg
        .ascii  "FREE $"
        call    t_freeblk
        call    t_hldec
        .ascii  "BEFORE=$"
        ld      de,fbig
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "ERA=$"
        call    t_freeblk
        call    t_hldec
        .ascii  "AFTER=$"
        call    t_crlf

; attributes: system on, read-only on and off again, then delete works
        call    t_msg
        .ascii  "ATTR $"
        ld      a,(fdoc+FCB_TYPE+1)
        or      0x80                    ; T2': system
        ld      (fdoc+FCB_TYPE+1),a
        ld      de,fdoc
        ld      c,F_SETATTR
        call    BDOS
        call    t_ahex
        .ascii  "SYS=$"
        ld      a,(fdoc+FCB_TYPE)
        or      0x80                    ; T1': read-only
        ld      (fdoc+FCB_TYPE),a
        ld      de,fdoc
        ld      c,F_SETATTR
        call    BDOS
        call    t_ahex
        .ascii  "RO=$"
        ld      de,fdoc
        call    attrs
        ld      a,(fdoc+FCB_TYPE)
        and     0x7F
        ld      (fdoc+FCB_TYPE),a
        ld      de,fdoc
        ld      c,F_SETATTR
        call    BDOS
        call    t_ahex
        .ascii  "RW=$"
        ld      de,fdoc
        call    attrs
        ld      de,fdoc
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "ERA=$"
        call    t_crlf
        call    t_msg
        .ascii  "LEFT $"
        ld      de,fstar
        call    list

; search results land at the DMA address; function 13 puts it back to 0080
        call    t_msg
        .ascii  "DMA $"
        ld      de,dmabuf
        ld      c,F_SETDMA
        call    BDOS
        ld      de,fstar
        ld      c,F_FIRST
        call    BDOS
        call    t_msg
        .ascii  "SET=$"
        ld      hl,dmabuf
        call    pent
        ld      c,F_RESETDISK
        call    BDOS
        ld      de,fstar
        ld      c,F_FIRST
        call    BDOS
        call    t_msg
        .ascii  "RESET=$"
        ld      hl,DEFAULT_DMA
        call    pent
        call    t_crlf

; login and R/O vectors, current disk; drive B: through the FCB
        call    t_msg
        .ascii  "VEC $"
        ld      c,F_LOGINVEC
        call    BDOS
        call    t_hlhex
        .ascii  "LOGIN=$"
        ld      de,fbstar
        call    list
        call    t_msg
        .ascii  "VEC $"
        ld      c,F_LOGINVEC
        call    BDOS
        call    t_hlhex
        .ascii  "LOGIN=$"
        ld      c,F_WRPROT              ; A: read-only
        call    BDOS
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "RO=$"
        ld      de,1                    ; log A: out again: R/W
        ld      c,F_RESETDRV
        call    BDOS
        call    t_ahex
        .ascii  "RESET=$"
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "RO=$"
        ld      c,F_LOGINVEC
        call    BDOS
        call    t_hlhex
        .ascii  "LOGIN=$"
        ld      c,F_CURDISK
        call    BDOS
        call    t_ahex
        .ascii  "DISK=$"
        jp      t_end

; DE -> FCB: search first/next; for each entry found print its user number
; and name, for free ones only count them
list:   xor     a
        ld      (nfree),a
        ld      c,F_FIRST
ls1:    call    BDOS
        cp      0xFF
        jr      z,ls3
        rrca
        rrca
        rrca
        add     a,DEFAULT_DMA
        ld      e,a
        ld      d,0
        ld      a,(de)
        cp      0xE5
        jr      nz,ls2
        ld      hl,nfree
        inc     (hl)
        jr      ls4
ls2:    call    t_hex
        ld      a,':'
        call    t_chr
        call    t_name
        ld      hl,12
        add     hl,de
        ld      a,(hl)
        or      a
        jr      z,ls2a
        ld      a,'/'                   ; extent number when not 0
        call    t_chr
        ld      a,(hl)
        call    t_hex
ls2a:   call    t_sp
ls4:    ld      c,F_NEXT
        jr      ls1
ls3:    ld      a,(nfree)
        or      a
        jr      z,ls5
        ld      l,a
        ld      h,0
        call    t_hldec
        .ascii  "FREE=$"
ls5:    jp      t_crlf

; A = index of an entry in the directory record at HL: print its name
pent:   rrca
        rrca
        rrca
        ld      e,a
        ld      d,0
        add     hl,de
        ex      de,hl
        call    t_name
        jp      t_sp

; DE -> FCB: find it and print its T1 T2 T3 bytes as the directory has them
attrs:  ld      c,F_FIRST
        call    BDOS
        rrca
        rrca
        rrca
        add     a,DEFAULT_DMA+9
        ld      l,a
        ld      h,0
        call    t_msg
        .ascii  "T1T2T3=$"
        ld      b,3
at1:    ld      a,(hl)
        call    t_hex
        inc     hl
        djnz    at1
        jp      t_sp


        .include "bdos_testlib.inc"

ftxt:   .byte   0
        .ascii  "????????TXT"
        .space  24
fall:   .ascii  "????????????"
        .space  24
fstar:  .byte   0
        .ascii  "???????????"
        .space  24
fbstar: .byte   2
        .ascii  "???????????"
        .space  24
fren:   .byte   0
        .ascii  "A       TXT"
        .byte   0,0,0,0
        .byte   0
        .ascii  "X       TXT"
        .space  8
fq:     .byte   0
        .ascii  "?       TXT"
        .space  24
fbig:   .byte   0
        .ascii  "BIG     DAT"
        .space  24
fdoc:   .byte   0
        .ascii  "C       DOC"
        .space  24
nfree:  .byte   0
dmabuf: .space  128
        .space  128
stack:
