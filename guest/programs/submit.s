; SUBMIT name [p1 ... p9]: start a batch run.
;
; Reads name.SUB (type SUB unless one is given), replaces $1 ... $9 by the
; parameters that follow the name ($$ stands for one $; a missing parameter
; is empty), and writes the lines to A:$$$.SUB in the current user, one
; command per 128-byte record: length byte, text, 0. The records go in
; reverse order, so the command processor, which always takes the last
; record, runs the first line first. Empty lines are left out.

        .include "cpm.inc"

FCB             .equ    DEFAULT_FCB
TEXT            .equ    0x2000          ; the .SUB file as read
TEXT_MAX        .equ    0x4000
RECORDS         .equ    TEXT+TEXT_MAX   ; the commands, 128 bytes each
MAX_LINES       .equ    128             ; what one extent of $$$.SUB holds
MAX_LINE        .equ    125

        ld      sp,stack_top
        ld      a,(FCB+FCB_NAME)
        cp      ' '
        ld      de,m_usage
        jp      z,fail
        ld      hl,FCB+FCB_NAME
        ld      b,FILENAME_LEN
wild:
        ld      a,(hl)
        cp      '?'
        jp      z,fail
        inc     hl
        djnz    wild
        ld      a,(FCB+FCB_TYPE)
        cp      ' '
        jr      nz,typed
        ld      hl,t_sub
        ld      de,FCB+FCB_TYPE
        ld      bc,TYPE_LEN
        ldir
typed:
        ; the tail shares the buffer the file is read through: keep a copy
        ld      hl,DEFAULT_DMA
        ld      c,(hl)
        ld      b,0
        inc     hl
        ld      de,tail
        ldir
        xor     a
        ld      (de),a
        call    split

        ; read the whole file
        ld      de,FCB
        ld      c,F_OPEN
        call    BDOS
        inc     a
        ld      de,m_nofile
        jp      z,fail
        xor     a
        ld      (FCB+FCB_CR),a
        ld      hl,TEXT
read:
        push    hl
        ex      de,hl
        ld      c,F_SETDMA
        call    BDOS
        ld      de,FCB
        ld      c,F_READ
        call    BDOS
        pop     hl
        or      a
        jr      nz,read_end
        ld      de,RECORD_SIZE
        add     hl,de
        ld      a,h
        cp      (TEXT+TEXT_MAX) >> 8
        jr      nz,read
        ld      de,m_toobig
        jp      fail
read_end:
        ld      (hl),EOF_CHAR       ; a file without ^Z ends here

        ; one record per non-empty line
        ld      hl,TEXT
        call    new_record
line_char:
        ld      a,(hl)
        inc     hl
        cp      EOF_CHAR
        jr      z,text_end
        cp      LF
        jr      z,line_char
        cp      CR
        jr      z,line_end
        cp      '$'
        jr      nz,plain
        ld      a,(hl)
        cp      '$'
        jr      z,dollar
        sub     '1'
        cp      9
        jr      nc,keep_dollar
        inc     hl
        push    hl
        add     a,a
        ld      e,a
        ld      d,0
        ld      hl,params
        add     hl,de
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ex      de,hl
param_char:
        ld      a,h
        or      l
        jr      z,param_end         ; not given: nothing
        ld      a,(hl)
        or      a
        jr      z,param_end
        call    put
        inc     hl
        jr      param_char
param_end:
        pop     hl
        jr      line_char
dollar:
        inc     hl
keep_dollar:
        ld      a,'$'
plain:
        call    put
        jr      line_char
line_end:
        call    end_record
        jr      line_char
text_end:
        call    end_record

        ; write A:$$$.SUB, last command first
        ld      hl,n_sub
        ld      de,FCB
        ld      bc,FCB_EX
        ldir
        xor     a
        ld      b,FCB_SIZE-FCB_EX
clear:
        ld      (de),a
        inc     de
        djnz    clear
        ld      a,(lines)
        or      a
        ld      de,m_empty
        jp      z,fail
        ld      de,FCB
        ld      c,F_DELETE
        call    BDOS
        ld      de,FCB
        ld      c,F_MAKE
        call    BDOS
        inc     a
        ld      de,m_dirfull
        jp      z,fail
        ld      hl,(recptr)         ; one past the last record
write:
        ld      de,-RECORD_SIZE
        add     hl,de
        push    hl
        ex      de,hl
        ld      c,F_SETDMA
        call    BDOS
        ld      de,FCB
        ld      c,F_WRITE
        call    BDOS
        pop     hl
        or      a
        ld      de,m_diskfull
        jp      nz,fail
        ld      de,RECORDS
        or      a
        sbc     hl,de
        add     hl,de
        jr      nz,write
        ld      de,FCB
        ld      c,F_CLOSE
        call    BDOS
        inc     a
        ld      de,m_diskfull
        jp      z,fail
        jp      WBOOT_VECTOR        ; the command processor picks it up

fail:
        ld      c,F_PRINT
        call    BDOS
        jp      WBOOT_VECTOR

; Cut the copy of the tail into blank-separated words: the first is the
; file name, the next nine are $1 ... $9.
split:
        ld      hl,tail
        call    skip_blanks
        call    skip_word
        ld      de,params
        ld      b,9
sp_param:
        call    skip_blanks
        ld      a,(hl)
        or      a
        ret     z
        ld      a,l
        ld      (de),a
        inc     de
        ld      a,h
        ld      (de),a
        inc     de
        call    skip_word
        ld      a,(hl)
        or      a
        ret     z
        ld      (hl),0
        inc     hl
        djnz    sp_param
        ret

skip_blanks:
        ld      a,(hl)
        cp      ' '
        ret     nz
        inc     hl
        jr      skip_blanks

skip_word:
        ld      a,(hl)
        or      a
        ret     z
        cp      ' '
        ret     z
        inc     hl
        jr      skip_word

; The record being filled: recptr = its start, reclen = characters so far.
new_record:
        push    hl
        ld      hl,(recptr)
        ld      b,RECORD_SIZE
nr_clear:
        ld      (hl),0
        inc     hl
        djnz    nr_clear
        xor     a
        ld      (reclen),a
        pop     hl
        ret

; A character into the record being filled.
put:
        push    hl
        push    af
        ld      a,(reclen)
        cp      MAX_LINE
        ld      de,m_toolong
        jp      nc,fail
        inc     a
        ld      (reclen),a
        ld      hl,(recptr)
        ld      (hl),a              ; length byte
        ld      e,a
        ld      d,0
        add     hl,de
        pop     af
        ld      (hl),a
        pop     hl
        ret

; Keep the record if anything went into it and start the next one.
end_record:
        ld      a,(reclen)
        or      a
        ret     z
        ld      a,(lines)
        cp      MAX_LINES
        ld      de,m_toomany
        jp      nc,fail
        inc     a
        ld      (lines),a
        push    hl
        ld      hl,(recptr)
        ld      de,RECORD_SIZE
        add     hl,de
        ld      (recptr),hl
        pop     hl
        jp      new_record

t_sub:          .ascii  "SUB"
n_sub:          .byte   1
                .ascii  "$$$     SUB"

m_usage:        .ascii  "Usage: SUBMIT name [parameters]\r\n$"
m_nofile:       .ascii  "NO SUB FILE\r\n$"
m_toobig:       .ascii  "SUB FILE TOO BIG\r\n$"
m_toolong:      .ascii  "LINE TOO LONG\r\n$"
m_toomany:      .ascii  "TOO MANY LINES\r\n$"
m_empty:        .ascii  "NOTHING TO SUBMIT\r\n$"
m_dirfull:      .ascii  "DIRECTORY FULL\r\n$"
m_diskfull:     .ascii  "DISK FULL\r\n$"

recptr:         .word   RECORDS
reclen:         .byte   0
lines:          .byte   0
params:         .space  18
tail:           .space  130
                .space  64
stack_top:
