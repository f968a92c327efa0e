; Full directory and full disk through the BDOS, starting from a disk that
; holds only this program: BIG.DAT gets one full extent, then empty files
; take every other directory entry; after that a new extent cannot be made
; (sequential write 1, random write 5, make 0FFh).  The empty files go
; again, and FULL.DAT is written until no block is left (2).

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack
        call    t_msg
        .ascii  "BIG $"
        ld      de,fbig
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      de,fbig
        call    fill                    ; 128 records: extent 0 full
        call    t_ahex
        .ascii  "WRITE=$"
        call    t_hldec
        .ascii  "RECORDS=$"
        call    t_crlf

        call    t_msg
        .ascii  "MAKE $"
        ld      hl,0
mk1:    push    hl
        ld      de,fname+2
        call    name2                   ; F00, F01, ...
        ld      de,fname
        call    t_fcbreset
        ld      c,F_MAKE
        call    BDOS
        pop     hl
        cp      0xFF
        jr      z,mk2
        inc     hl
        jr      mk1
mk2:    call    t_ahex
        .ascii  "LAST=$"
        call    t_hldec                 ; files made
        .ascii  "FILES=$"
        call    t_crlf
        call    t_msg
        .ascii  "NODIR $"
        ld      de,fbig                 ; record 128 needs extent 1
        ld      c,F_WRITE
        call    BDOS
        call    t_ahex
        .ascii  "128=$"
        ld      hl,fbig+FCB_R0
        ld      (hl),0x2C               ; record 300: extent 2
        inc     hl
        ld      (hl),1
        inc     hl
        ld      (hl),0
        ld      de,fbig
        ld      c,F_WRITERAND
        call    BDOS
        call    t_ahex
        .ascii  "300=$"
        ld      hl,fbig+FCB_R0          ; record 5 is in extent 0: fine
        ld      (hl),5
        inc     hl
        ld      (hl),0
        ld      de,fbig
        ld      c,F_WRITERAND
        call    BDOS
        call    t_ahex
        .ascii  "5=$"
        ld      de,fbig
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf

        call    t_msg
        .ascii  "ERA $"
        ld      de,fany
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "ERA=$"
        call    freeblk
        call    t_crlf

        call    t_msg
        .ascii  "FULL $"
        ld      de,ffull
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      de,ffull
        call    fill
        call    t_ahex
        .ascii  "WRITE=$"
        call    t_hldec                 ; records that fitted
        .ascii  "RECORDS=$"
        call    freeblk
        ld      hl,ffull+FCB_R0         ; random write into a new extent
        ld      (hl),0
        inc     hl
        ld      (hl),0x10
        inc     hl
        ld      (hl),0
        ld      de,ffull
        ld      c,F_WRITERAND
        call    BDOS
        call    t_ahex
        .ascii  "4096=$"
        ld      de,ffull
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf
        ld      de,ffull
        ld      c,F_SIZE
        call    BDOS
        ld      a,(ffull+FCB_R2)
        call    t_ahex
        .ascii  "SIZE R2=$"
        ld      hl,(ffull+FCB_R0)
        call    t_hldec
        .ascii  "R0R1=$"
        jp      t_end

; DE -> FCB: write records (the record number in each) until a write fails
; or 128 have gone into BIG.DAT; A = last result, HL = records written
fill:   ld      (wfcb),de
        ld      hl,0
fl1:    ld      (DEFAULT_DMA),hl
        push    hl
        ld      de,(wfcb)
        ld      c,F_WRITE
        call    BDOS
        pop     hl
        or      a
        ret     nz
        inc     hl
        ld      de,(wfcb)
        ld      a,e
        cp      fbig & 0xFF
        jr      nz,fl1
        ld      a,l
        cp      128
        jr      nz,fl1
        xor     a
        ret

; HL = 0-99 -> two decimal digits at DE
name2:  ld      a,l
        ld      b,'0'
nm1:    cp      10
        jr      c,nm2
        sub     10
        inc     b
        jr      nm1
nm2:    add     a,'0'
        ex      de,hl
        ld      (hl),b
        inc     hl
        ld      (hl),a
        ex      de,hl
        ret

; prints the free blocks on the current disk, labelled
freeblk:
        call    t_freeblk
        call    t_hldec
        .ascii  "FREE=$"
        ret


        .include "bdos_testlib.inc"

fbig:   .byte   0
        .ascii  "BIG     DAT"
        .space  24
ffull:  .byte   0
        .ascii  "FULL    DAT"
        .space  24
fname:  .byte   0
        .ascii  "F00     DAT"
        .space  24
fany:   .byte   0
        .ascii  "F??     DAT"
        .space  24
wfcb:   .word   0
        .space  128
stack:
