; Sequential and random file access through the BDOS, on files that span
; several extents: BIG.DAT written here, HOST.DAT put on the disk by cpmcp,
; RND.DAT written at scattered random records.  Prints one result per step.

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack

; --- BIG.DAT: 300 records, three extents, written and read back in order
        ld      de,fbig
        ld      c,F_DELETE
        call    BDOS                    ; no old copy
        ld      de,fbig
        call    t_fcbreset
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      de,fbig
        ld      bc,300
        call    t_writeseq
        ld      de,fbig
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf

        ld      de,fbig
        call    readall
        call    size

; random reads inside the file, then the errors around it
        call    t_msg
        .ascii  "RANDOM$"
        ld      hl,200
        call    rread
        ld      hl,5
        call    rread
        ld      hl,299
        call    rread
        ld      hl,128
        call    rread
        ld      hl,127
        call    rread
        ld      hl,256
        call    rread
        call    t_crlf
; a sequential read after a random one reads that record again; function
; 36 then gives the record after it
        call    t_msg
        .ascii  "SEQ $"
        ld      de,fbig
        ld      c,F_READ
        call    BDOS
        call    t_msg
        .ascii  "READ=$"
        call    t_hex
        ld      hl,256
        call    t_verdict
        call    t_sp
        ld      de,fbig
        call    t_setrand
        call    t_crlf
        call    t_msg
        .ascii  "ERRORS$"
        ld      hl,300                  ; past the end of the last extent
        call    rread
        ld      hl,384                  ; extent 3 does not exist
        call    rread
        ld      hl,10                   ; and back again
        call    rread
        ld      hl,0
        ld      a,1                     ; R2 must be 0
        call    rread2
        call    t_crlf
; append with 35 then 34
        call    t_msg
        .ascii  "APPEND $"
        ld      de,fbig
        ld      c,F_SIZE
        call    BDOS
        ld      hl,300
        ld      de,DEFAULT_DMA
        call    t_pattern
        ld      de,fbig
        ld      c,F_WRITERAND
        call    BDOS
        call    t_ahex
        .ascii  "300=$"
        ld      de,fbig
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf
        ld      de,fbig
        call    size

; --- HOST.DAT, written by cpmtools: read it all and check every record
        ld      de,fhost
        call    readall
        call    size
        call    t_msg
        .ascii  "HOSTRND$"
        ld      de,fhost
        ld      (rfcb),de
        ld      hl,312
        call    rread
        ld      hl,129
        call    rread
        ld      hl,313
        call    rread
        call    t_crlf
        ld      de,fbig
        ld      (rfcb),de

; --- RND.DAT: records written at random places, holes in between
        call    t_msg
        .ascii  "RND $"
        ld      de,frnd
        ld      c,F_DELETE
        call    BDOS
        ld      de,frnd
        ld      (rfcb),de
        call    t_fcbreset
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      hl,1000
        ld      c,F_WRITERAND
        call    rwrite
        ld      hl,3
        ld      c,F_WRITERAND
        call    rwrite
        call    t_crlf
        ld      de,frnd
        call    size
        call    t_msg
        .ascii  "HOLES$"
        ld      hl,3
        call    rread
        ld      hl,4                    ; past RC of extent 0
        call    rread
        ld      hl,1000
        call    rread
        ld      hl,999                  ; within RC, block not allocated
        call    rread
        call    t_crlf
; 40 fills the rest of a new block with zeros, 34 leaves what was there
        call    t_msg
        .ascii  "FILL $"
        ld      hl,1100
        ld      c,F_WRITEZF
        call    rwrite
        ld      hl,1103
        ld      c,F_WRITEZF             ; same block: nothing more to fill

        call    rwrite
        ld      hl,1200
        ld      c,F_WRITERAND
        call    rwrite
        ld      hl,1203
        ld      c,F_WRITERAND
        call    rwrite
        ld      hl,1101
        call    rfirst
        ld      hl,1201
        call    rfirst
        ld      de,frnd
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        call    t_crlf
        ld      de,frnd
        call    size
        jp      t_end

; DE -> FCB: open it, read every record, check each against its pattern.
; Prints the open result, the read result that ended it, the count and the
; number of bad records.
readall:
        ld      (rfcb),de
        call    t_name
        call    t_sp
        call    t_open
        call    t_readback
        ld      hl,(t_bad)
        call    t_hldec
        .ascii  "BAD=$"
        jp      t_crlf

; the size of the file at DE by function 35
size:   ld      (rfcb),de
        call    t_msg
        .ascii  "SIZE=$"
        ld      c,F_SIZE
        call    BDOS
        ld      de,(rfcb)
        call    t_rand
        jp      t_crlf

; HL = record (A = R2 for rread2): random read from the FCB at rfcb;
; prints " record=result" and, on success, + or - for the record's pattern
rread:  xor     a
        ; falls through to rread2
rread2: push    hl
        call    t_sp
        or      a
        jr      z,rr1
        call    t_msg
        .ascii  "R2=$"
        call    t_hex
        call    t_msg
        .ascii  ",$"
rr1:    call    t_dec16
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

; HL = record: random read, print "record=result DATA=byte 2 of it"
rfirst: push    hl
        call    t_dec16
        xor     a
        call    setrand
        ld      c,F_READRAND
        call    BDOS
        call    t_msg
        .ascii  "=$"
        call    t_hexsp
        ld      a,(DEFAULT_DMA+2)
        call    t_ahex
        .ascii  "DATA=$"
        pop     hl
        ret

; HL = record, C = F_WRITERAND or F_WRITEZF: write its pattern there and
; print "record=result"
rwrite: push    bc
        push    hl
        call    t_dec16
        ld      de,DEFAULT_DMA
        call    t_pattern
        xor     a
        call    setrand
        pop     hl
        pop     bc
        call    BDOS
        call    t_msg
        .ascii  "=$"
        jp      t_hexsp

; HL = record, A = R2 -> into the FCB at rfcb; DE = the FCB
setrand:
        push    hl
        ex      de,hl
        ld      hl,(rfcb)
        push    hl
        ld      bc,33
        add     hl,bc
        ld      (hl),e
        inc     hl
        ld      (hl),d
        inc     hl
        ld      (hl),a
        pop     de
        pop     hl
        ret

        .include "bdos_testlib.inc"

fbig:   .byte   0
        .ascii  "BIG     DAT"
        .space  24
fhost:  .byte   1                       ; A: by drive code
        .ascii  "HOST    DAT"
        .space  24
frnd:   .byte   0
        .ascii  "RND     DAT"
        .space  24
rfcb:   .word   fbig
        .space  128
stack:
