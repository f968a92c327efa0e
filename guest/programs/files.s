; FILES: the BDOS file functions at work on a scratch file.
;
; Writes FILES.TMP sequentially, reads it back and compares, asks the BDOS
; for its size, reads one record at random, renames it to FILES.DAT, lists
; FILES.* with search first/next and reports the free space on the drive.
; FILES.DAT stays behind for TYPE, DUMP, REN and ERA to play with.

        .include "cpm.inc"

NLINES          .equ    40
TEXT            .equ    0x2000          ; the text as written
READBACK        .equ    0x3000          ; the text as read back
RANDOM_RECORD   .equ    10

        ld      sp,stack_top
        ld      de,m_title
        call    pstr

        ; forty lines of text, ended by ^Z, padded with ^Z to a whole record
        ld      hl,TEXT
        ld      b,1
mk_line:
        ld      de,s_line
        call    scopy
        ld      a,b
        call    dec2
        ld      de,s_fox
        call    scopy
        inc     b
        ld      a,b
        cp      NLINES+1
        jr      nz,mk_line
        ld      (textend),hl
mk_pad:
        ld      (hl),EOF_CHAR
        inc     hl
        ld      a,l
        and     RECORD_SIZE-1
        jr      nz,mk_pad
        ld      (padend),hl

        ; a fresh FILES.TMP (an old FILES.DAT would block the rename)
        ld      hl,n_dat
        call    setfcb
        ld      c,F_DELETE
        call    fcbcall
        ld      hl,n_tmp
        call    setfcb
        ld      c,F_DELETE
        call    fcbcall
        ld      c,F_MAKE
        call    fcbcall
        inc     a
        ld      de,e_dirfull
        jp      z,fail

        ; write it record by record (function 21)
        ld      hl,TEXT
        ld      bc,0
wr_rec:
        push    bc
        push    hl
        ex      de,hl
        ld      c,F_SETDMA
        call    BDOS
        ld      c,F_WRITE
        call    fcbcall
        pop     hl
        pop     bc
        or      a
        ld      de,e_diskfull
        jp      nz,fail
        inc     bc
        ld      de,RECORD_SIZE
        add     hl,de
        ld      de,(padend)
        or      a
        sbc     hl,de
        add     hl,de
        jr      nz,wr_rec
        ld      (written),bc
        ld      c,F_CLOSE
        call    fcbcall
        inc     a
        ld      de,e_close
        jp      z,fail
        ld      de,m_wrote
        call    pstr
        ld      hl,(written)
        call    pdec
        ld      de,m_records
        call    pstr
        ld      hl,(textend)
        ld      de,TEXT
        or      a
        sbc     hl,de
        ld      (textlen),hl

        ; read it back (functions 15 and 20) and compare
        ld      hl,n_tmp
        call    setfcb
        ld      c,F_OPEN
        call    fcbcall
        inc     a
        ld      de,e_open
        jp      z,fail
        ld      hl,READBACK
rd_rec:
        push    hl
        ex      de,hl
        ld      c,F_SETDMA
        call    BDOS
        ld      c,F_READ
        call    fcbcall
        pop     hl
        or      a
        jr      nz,rd_end
        ld      de,RECORD_SIZE
        add     hl,de
        jr      rd_rec
rd_end:
        ld      hl,TEXT
        ld      de,READBACK
rd_cmp:
        ld      a,(de)
        cp      (hl)
        jr      nz,rd_bad
        cp      EOF_CHAR
        jr      z,rd_same
        inc     hl
        inc     de
        jr      rd_cmp
rd_bad:
        ld      de,e_differs
        jp      fail
rd_same:
        ld      de,m_readok
        call    pstr
        ld      hl,(textlen)
        call    pdec
        ld      de,m_bytes
        call    pstr

        ; its size as the BDOS sees it (function 35)
        ld      c,F_SIZE
        call    fcbcall
        ld      de,m_size
        call    pstr
        ld      hl,(fcb+FCB_R0)
        call    pdec
        ld      de,m_records
        call    pstr

        ; one record at random (function 33)
        ld      de,DEFAULT_DMA
        ld      c,F_SETDMA
        call    BDOS
        ld      hl,RANDOM_RECORD
        ld      (fcb+FCB_R0),hl
        xor     a
        ld      (fcb+FCB_R2),a
        ld      c,F_READRAND
        call    fcbcall
        or      a
        ld      de,e_random
        jp      nz,fail
        ld      de,m_random
        call    pstr
        ld      hl,DEFAULT_DMA
        ld      b,48
rr_char:
        ld      a,(hl)
        cp      ' '
        jr      nc,rr_show
        ld      a,'.'
rr_show:
        call    pchar
        inc     hl
        djnz    rr_char
        ld      de,m_quote
        call    pstr

        ; FILES.TMP becomes FILES.DAT (function 23)
        ld      hl,n_tmp
        call    setfcb
        ld      hl,n_dat+1
        ld      de,fcb+FCB_NEWNAME+FCB_NAME
        ld      bc,FILENAME_LEN
        ldir
        ld      c,F_RENAME
        call    fcbcall
        inc     a
        ld      de,e_rename
        jp      z,fail
        ld      de,m_renamed
        call    pstr

        ; everything called FILES.* (functions 17 and 18)
        ld      de,m_search
        call    pstr
        ld      hl,n_any
        call    setfcb
        ld      c,F_FIRST
sr_next:
        call    fcbcall
        cp      0xFF
        jr      z,sr_done
        rrca
        rrca
        rrca
        add     a,DEFAULT_DMA+1
        ld      l,a
        ld      h,0
        push    hl
        ld      de,m_indent
        call    pstr
        pop     hl
        ld      b,NAME_LEN
sr_name:
        ld      a,(hl)
        and     ~ATTR_BIT & 0xFF
        cp      ' '
        call    nz,pchar
        inc     hl
        djnz    sr_name
        ld      a,'.'
        call    pchar
        ld      b,TYPE_LEN
sr_type:
        ld      a,(hl)
        and     ~ATTR_BIT & 0xFF
        cp      ' '
        call    nz,pchar
        inc     hl
        djnz    sr_type
        ld      c,F_NEXT
        jr      sr_next
sr_done:

        ; free space from the allocation vector (functions 27 and 31)
        ld      c,F_GETDPB
        call    BDOS
        inc     hl
        inc     hl
        ld      a,(hl)              ; DPB_BSH
        ld      (bsh),a
        inc     hl
        inc     hl
        inc     hl
        ld      c,(hl)              ; DPB_DSM
        inc     hl
        ld      b,(hl)
        inc     bc
        push    bc
        ld      c,F_GETALV
        call    BDOS
        pop     bc
        ld      de,0
        ld      a,0x80
        ld      (mask),a
fr_block:
        ld      a,(mask)
        and     (hl)
        jr      nz,fr_used
        inc     de
fr_used:
        ld      a,(mask)
        rrca
        ld      (mask),a
        jr      nc,fr_same
        inc     hl
fr_same:
        dec     bc
        ld      a,b
        or      c
        jr      nz,fr_block
        ex      de,hl               ; blocks -> KiB
        ld      a,(bsh)
        sub     3
        jr      z,fr_kib
        ld      b,a
fr_shift:
        add     hl,hl
        djnz    fr_shift
fr_kib:
        push    hl
        ld      de,m_free
        call    pstr
        pop     hl
        call    pdec
        ld      de,m_freeon
        call    pstr
        ld      c,F_CURDISK
        call    BDOS
        add     a,'A'
        call    pchar
        ld      de,m_done
        call    pstr
        jp      WBOOT_VECTOR

fail:
        call    pstr
        jp      WBOOT_VECTOR

; ---------------------------------------------------------------- helpers
fcbcall:
        ld      de,fcb
        jp      BDOS

; HL = 12 bytes of drive, name and type; the rest of the FCB is cleared
setfcb:
        ld      de,fcb
        ld      bc,FCB_EX
        ldir
        xor     a
        ld      b,FCB_SIZE-FCB_EX
sf_zero:
        ld      (de),a
        inc     de
        djnz    sf_zero
        ret

; copy the 0-terminated string at DE to HL
scopy:
        ld      a,(de)
        or      a
        ret     z
        ld      (hl),a
        inc     hl
        inc     de
        jr      scopy

; A (0-99) as two digits at HL
dec2:
        ld      c,'0'-1
d2_tens:
        inc     c
        sub     10
        jr      nc,d2_tens
        add     a,'0'+10
        ld      (hl),c
        inc     hl
        ld      (hl),a
        inc     hl
        ret

        .include "conio.inc"

; ---------------------------------------------------------------- data
n_tmp:  .byte   0
        .ascii  "FILES   TMP"
n_dat:  .byte   0
        .ascii  "FILES   DAT"
n_any:  .byte   0
        .ascii  "FILES   ???"

s_line: .ascii  "Line "
        .byte   0
s_fox:  .ascii  ": the quick brown fox jumps over the lazy dog\r\n"
        .byte   0

m_title:        .ascii  "FILES: the BDOS file functions at work\r\n$"

m_wrote:        .ascii  "Wrote FILES.TMP (functions 22, 21, 16): $"
m_records:      .ascii  " records\r\n$"
m_bytes:        .ascii  " bytes of text\r\n$"
m_readok:       .ascii  "Read it back (functions 15, 20): the same $"
m_size:         .ascii  "File size (function 35): $"
m_random:       .ascii  "Record 10 (function 33): '$"
m_quote:        .ascii  "...'\r\n$"
m_renamed:      .ascii  "Renamed FILES.TMP to FILES.DAT (function 23)\r\n$"
m_search:       .ascii  "FILES.* on this drive (functions 17, 18):$"
m_indent:       .ascii  "\r\n  $"
m_free:         .ascii  "\r\nFree space (functions 27, 31): $"
m_freeon:       .ascii  "K on drive $"
m_done:         .ascii  ":\r\nTry TYPE FILES.DAT or DUMP FILES.DAT\r\n$"

e_dirfull:      .ascii  "\r\nDirectory full\r\n$"
e_diskfull:     .ascii  "\r\nDisk full\r\n$"
e_close:        .ascii  "\r\nCannot close FILES.TMP\r\n$"
e_open:         .ascii  "\r\nCannot open FILES.TMP\r\n$"
e_differs:      .ascii  "\r\nRead back differs from what was written\r\n$"
e_random:       .ascii  "\r\nRandom read failed\r\n$"
e_rename:       .ascii  "\r\nRename failed\r\n$"

textend:        .word   0
padend:         .word   0
textlen:        .word   0
written:        .word   0
bsh:            .byte   0
mask:           .byte   0
fcb:            .space  FCB_SIZE
                .space  64
stack_top:
