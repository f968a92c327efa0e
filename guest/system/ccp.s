; The console command processor: prompt, built-in commands, transient
; programs and batch runs through A:$$$.SUB.
;
; It lives at 0xE400 and fills exactly 0x800 bytes. Programs may overwrite
; it when they end with a warm boot, which reloads it from disk, so nothing
; here survives a warm boot: the drive and user come back through 0x0004.
; It talks to the machine only through CALL 0x0005.

        .include "cpm.inc"

CMD_MAX         .equ    127             ; longest command line
DRIVES          .equ    16              ; A: to P:
USERS           .equ    16              ; USER 0 to 15
BUILTIN_LEN     .equ    4               ; letters of a built-in command's name

; A transient starts with its return address on this stack. Anything it
; pushes beyond it runs down into the command buffer, which is only scratch
; once the command has been taken apart.
STACK_SIZE      .equ    64

; Entry points at fixed offsets, then the command buffer, laid out the way
; auto-start patches and chaining programs expect: maximum length at +6,
; length at +7, text from +8.
ccp:
        jp      ccp_start       ; run a command already in the buffer, if any
        jp      ccp_clear       ; forget the buffer, then prompt
cmdmax: .byte   CMD_MAX
cmdlen: .byte   0
cmdtext:
        .space  128             ; 127 characters and the 0 after them
        .space  STACK_SIZE
stack_top:

; Entered from the BIOS with C = user * 16 + drive.
ccp_clear:
        xor     a
        ld      (cmdlen),a
        ; falls through to ccp_start
ccp_start:
        ld      sp,stack_top
        xor     a
        ld      (subflag),a
        push    bc
        ld      a,c
        rrca
        rrca
        rrca
        rrca
        and     0x0F
        ld      e,a
        ld      c,F_USER
        call    BDOS
        ld      c,F_RESETDISK
        call    BDOS
        pop     bc
        push    bc
        ld      a,c
        and     0x0F
        ld      e,a
        ld      c,F_SELECT
        call    BDOS
        ; only a drive that could be selected goes into 0x0004, or the warm
        ; boot after a Select error would come back to the same drive
        pop     bc
        ld      a,c
        ld      (CDISK),a
        call    getcdisk
        ld      a,(cmdlen)
        or      a
        jr      z,prompt_loop
        call    prepare
        call    execute
        jr      prompt_loop

; A transient that ends with RET comes back here. It may have changed the
; user or drive through the BDOS, so both are taken again from 0x0004.
ccp_return:
        ld      sp,stack_top
        call    getcdisk
        ld      a,(curusr)
        ld      e,a
        ld      c,F_USER
        call    BDOS
        ld      a,(curdsk)
        ld      e,a
        ld      c,F_SELECT
        call    BDOS
        ; falls through to prompt_loop

prompt_loop:
        ld      sp,stack_top
        xor     a
        ld      (subflag),a
        call    dma80
        call    readsub
        jr      nz,pl_line
        call    prompt
        ld      a,CMD_MAX
        ld      (cmdmax),a
        ld      de,cmdmax
        ld      c,F_READLINE
        call    BDOS
pl_line:
        call    prepare
        call    execute
        jr      prompt_loop

; Terminate the buffer after its length and fold it to upper case.
prepare:
        ld      a,(cmdlen)
        cp      CMD_MAX+1
        jr      c,pr_len
        ld      a,CMD_MAX
        ld      (cmdlen),a
pr_len:
        ld      hl,cmdtext
        ld      e,a
        ld      d,0
        push    hl
        add     hl,de
        ld      (hl),0
        pop     hl
pr_upper:
        ld      a,(hl)
        or      a
        ret     z
        cp      'a'
        jr      c,pr_next
        cp      'z'+1
        jr      nc,pr_next
        sub     0x20
        ld      (hl),a
pr_next:
        inc     hl
        jr      pr_upper

; Take the command word apart and run it.
execute:
        ld      hl,cmdtext
        ld      (errtok),hl
        call    skipbl
        or      a
        ret     z               ; blank line
        ld      de,cfcb
        call    parse
        jp      c,comerr
        or      a
        jp      nz,comerr       ; no wildcards in a command
        ld      (tailptr),hl
        ld      a,(hl)
        or      a
        jr      z,ex_word
        cp      ' '
        jp      nz,comerr       ; the word ends in '=', ':' and the like
ex_word:
        ld      a,(cfcb+FCB_TYPE)
        cp      ' '
        jp      nz,comerr       ; a type is not allowed either
        ld      a,(cfcb+FCB_NAME)
        cp      ' '
        jr      nz,ex_name
        ld      a,(cfcb+FCB_DR) ; only "d:"
        or      a
        jp      z,comerr
        jp      drive_change
ex_name:
        ld      a,(cfcb+FCB_DR) ; with a drive it is always a program
        or      a
        jp      nz,transient
        ld      a,(cfcb+FCB_NAME+BUILTIN_LEN)
        cp      ' '             ; built-in names have at most 4 letters
        jp      nz,transient
        ld      hl,builtins
ex_find:
        ld      a,(hl)
        or      a
        jp      z,transient
        push    hl
        ld      de,cfcb+FCB_NAME
        ld      b,BUILTIN_LEN
ex_cmp:
        ld      a,(de)
        cp      (hl)
        jr      nz,ex_miss
        inc     de
        inc     hl
        djnz    ex_cmp
        pop     de
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        push    de
        ld      hl,(tailptr)    ; each built-in starts with HL at its arguments
        ret
ex_miss:
        pop     hl
        ld      de,BUILTIN_LEN+2
        add     hl,de
        jr      ex_find

; name (BUILTIN_LEN letters, blank padded), routine; 0 ends the table
builtins:
        .ascii  "DIR "
        .word   do_dir
        .ascii  "ERA "
        .word   do_era
        .ascii  "TYPE"
        .word   do_type
        .ascii  "SAVE"
        .word   do_save
        .ascii  "REN "
        .word   do_ren
        .ascii  "USER"
        .word   do_user
        .byte   0

; ---------------------------------------------------------------- d:
drive_change:
        call    skipbl
        or      a
        jp      nz,comerr
        ld      a,(cfcb+FCB_DR)
        dec     a
        ld      e,a
        ld      c,F_SELECT
        call    BDOS            ; a drive that does not exist warm-boots here
        ld      a,(cfcb+FCB_DR)
        dec     a
        ld      (curdsk),a
        jp      putcdisk

; ---------------------------------------------------------------- DIR
do_dir:
        ld      de,DEFAULT_FCB
        call    parse
        jp      c,comerr
        call    skipbl
        or      a
        jp      nz,errhere      ; one argument at most: "DIR A:X B:" is "B:?"
        ld      hl,DEFAULT_FCB+FCB_NAME
        ld      a,(hl)
        cp      ' '
        jr      nz,dir_letter
        ld      b,FILENAME_LEN  ; nothing named: everything
dir_all:
        ld      (hl),'?'
        inc     hl
        djnz    dir_all
dir_letter:
        ld      a,(DEFAULT_FCB+FCB_DR)
        or      a
        jr      nz,dir_drive
        ld      a,(curdsk)
        inc     a
dir_drive:
        add     a,'A'-1
        ld      (dirletter),a
        xor     a
        ld      (dircount),a
        ld      (dirfound),a
        ld      c,F_FIRST
dir_search:
        ld      de,DEFAULT_FCB
        call    BDOS
        cp      0xFF
        jr      z,dir_end
        ld      hl,dirfound
        ld      (hl),1
        rrca                    ; entry = DMA + DIR_ENTRY_SIZE * index
        rrca
        rrca
        add     a,DEFAULT_DMA
        ld      l,a
        ld      h,0
        push    hl
        ld      de,DIR_TYPE+1
        add     hl,de
        bit     7,(hl)          ; ATTR_BIT of T2: system files stay hidden
        pop     hl
        jr      nz,dir_next
        ld      a,(dircount)
        and     3
        jr      nz,dir_sep
        call    crlf
        ld      a,(dirletter)
        call    putc
        ld      a,':'
        call    putc
        jr      dir_entry
dir_sep:
        ld      a,' '
        call    putc
        ld      a,':'
        call    putc
dir_entry:
        ld      a,' '
        call    putc
        inc     hl              ; DIR_NAME
        call    dirname
        ld      hl,dircount
        inc     (hl)
        call    brkkey
        ret     nz
dir_next:
        ld      c,F_NEXT
        jr      dir_search
dir_end:
        ld      a,(dirfound)
        or      a
        ret     nz
        ld      de,msg_nofile
        jp      errmsg

; HL = a directory entry's name; shows its name and type as DIR does in the
; column dircount says (0-3). The last name of a line without a type ends at
; its first blank, with no padding after it, as CP/M 2.2 prints it, so that
; a listing compares with CP/M's byte for byte.
dirname:
        ld      a,(dircount)
        and     3
        cp      3
        jr      nz,dn_full
        ld      de,DIR_TYPE-DIR_NAME
        push    hl
        add     hl,de
        ld      a,(hl)
        pop     hl
        and     0x7F            ; the R/O bit is no part of the character
        cp      ' '
        jr      nz,dn_full
        ld      b,NAME_LEN
dn_short:
        ld      a,(hl)
        and     0x7F
        cp      ' '
        ret     z
        call    putc
        inc     hl
        djnz    dn_short
        ret
dn_full:
        ld      b,NAME_LEN
        call    putn
        ld      a,' '
        call    putc
        ld      b,TYPE_LEN
        jp      putn

; ---------------------------------------------------------------- ERA
do_era:
        ld      de,DEFAULT_FCB
        call    parse
        jp      c,comerr
        ld      b,a
        ld      a,(DEFAULT_FCB+FCB_NAME)
        cp      ' '
        jp      z,comerr
        ld      a,b
        cp      FILENAME_LEN
        jr      nz,era_go
        ld      de,msg_all      ; every name: ask first
        ld      c,F_PRINT
        call    BDOS
        ld      a,CMD_MAX
        ld      (cmdmax),a
        ld      de,cmdmax
        ld      c,F_READLINE
        call    BDOS
        ld      a,(cmdlen)
        or      a
        ret     z
        ld      a,(cmdtext)
        and     0xDF
        cp      'Y'
        ret     nz
era_go:
        ld      de,DEFAULT_FCB
        ld      c,F_DELETE
        call    BDOS
        inc     a
        ret     nz
        ld      de,msg_nofile
        jp      errmsg

; ---------------------------------------------------------------- TYPE
do_type:
        ld      de,DEFAULT_FCB
        call    pufn
        ld      de,DEFAULT_FCB
        ld      c,F_OPEN
        call    BDOS
        inc     a
        jp      z,comerr
        xor     a
        ld      (DEFAULT_FCB+FCB_CR),a
        call    crlf
ty_record:
        ld      de,DEFAULT_FCB
        ld      c,F_READ
        call    BDOS
        or      a
        jr      z,ty_text
        dec     a
        ret     z               ; end of file
        ld      de,msg_readerr
        jp      errmsg
ty_text:
        ld      hl,DEFAULT_DMA
        ld      b,RECORD_SIZE
ty_char:
        ld      a,(hl)
        cp      EOF_CHAR
        ret     z
        call    putc            ; the BDOS expands tabs
        call    brkkey
        ret     nz
        inc     hl
        djnz    ty_char
        jr      ty_record

; ---------------------------------------------------------------- SAVE n
do_save:
        call    readnum
        ld      (savecnt),a
        ld      de,DEFAULT_FCB
        call    pufn
        ld      de,DEFAULT_FCB
        ld      c,F_DELETE
        call    BDOS
        ld      de,DEFAULT_FCB
        ld      c,F_MAKE
        call    BDOS
        inc     a
        jr      z,sv_full
        xor     a
        ld      (DEFAULT_FCB+FCB_CR),a
        ld      hl,TPA_BASE
sv_page:
        ld      a,(savecnt)
        or      a
        jr      z,sv_close
        dec     a
        ld      (savecnt),a
        call    sv_record
        call    sv_record
        jr      sv_page
; HL = the record to write to the file at DEFAULT_FCB; HL then at the next.
; A failed write closes the file and ends the command with NO SPACE.
sv_record:
        push    hl
        ex      de,hl
        call    setdma
        ld      de,DEFAULT_FCB
        ld      c,F_WRITE
        call    BDOS
        pop     hl
        or      a
        jr      nz,sv_werr
        ld      de,RECORD_SIZE
        add     hl,de
        ret
sv_werr:
        ; keep what did get written in the directory before complaining
        call    dma80
        ld      de,DEFAULT_FCB
        ld      c,F_CLOSE
        call    BDOS
        jr      sv_full
sv_close:
        call    dma80
        ld      de,DEFAULT_FCB
        ld      c,F_CLOSE
        call    BDOS
        inc     a
        ret     nz
sv_full:
        ld      de,msg_nospace
        jp      errmsg

; ---------------------------------------------------------------- REN new=old
; Function 23 wants the old name at FCB+0 and the new one at FCB+16, which
; is exactly where the two default FCBs put them.
do_ren:
        ld      de,DEFAULT_FCB2
        call    pufn
        call    skipbl
        cp      '='
        jr      z,ren_old
        cp      '_'
        jp      nz,comerr
ren_old:
        inc     hl
        ld      de,DEFAULT_FCB
        call    pufn
        ld      a,(DEFAULT_FCB2+FCB_DR)
        or      a
        jr      z,ren_drive
        ld      c,a
        ld      a,(DEFAULT_FCB+FCB_DR)
        or      a
        jr      z,ren_usenew
        cp      c
        jp      nz,comerr       ; two different drives
ren_usenew:
        ld      a,c
        ld      (DEFAULT_FCB+FCB_DR),a
ren_drive:
        ld      hl,DEFAULT_FCB2 ; the new name, on the old one's drive
        ld      de,cfcb
        ld      bc,FCB_AL
        ldir
        ld      a,(DEFAULT_FCB+FCB_DR)
        ld      (cfcb+FCB_DR),a
        ld      de,cfcb
        ld      c,F_FIRST
        call    BDOS
        inc     a
        jr      z,ren_go
        ld      de,msg_exists
        jp      errmsg
ren_go:
        xor     a
        ld      (DEFAULT_FCB2+FCB_DR),a
        ld      de,DEFAULT_FCB
        ld      c,F_RENAME
        call    BDOS
        inc     a
        ret     nz
        ld      de,msg_nofile
        jp      errmsg

; ---------------------------------------------------------------- USER n
do_user:
        call    skipbl
        or      a
        jp      z,errhere       ; no number: only "?"
        call    readnum
        cp      USERS
        jp      nc,comerr       ; shows the number: "18?"
        ld      (curusr),a
        ld      e,a
        ld      c,F_USER
        call    BDOS
        jp      putcdisk

; ---------------------------------------------------------------- programs
; Load [d:]NAME.COM from the current user at 0x0100, set up page zero and
; call it with our return address on our own stack.
transient:
        ld      hl,cfcb+FCB_TYPE
        ld      (hl),'C'
        inc     hl
        ld      (hl),'O'
        inc     hl
        ld      (hl),'M'
        xor     a
        ld      (cfcb+FCB_CR),a
        ld      de,cfcb
        ld      c,F_OPEN
        call    BDOS
        inc     a
        jp      z,comerr
        ld      hl,TPA_BASE
tr_load:
        push    hl
        ex      de,hl
        call    setdma
        ld      de,cfcb
        ld      c,F_READ
        call    BDOS
        pop     hl
        or      a
        jr      nz,tr_eof
        ld      de,RECORD_SIZE
        add     hl,de
        ld      a,h
        cp      CCP_BASE >> 8
        jr      nz,tr_load
        ; the TPA is full: one more record means the program does not fit
        call    dma80
        ld      de,cfcb
        ld      c,F_READ
        call    BDOS
        or      a
        jr      nz,tr_loaded
        jr      tr_bad
tr_eof:
        dec     a
        jr      z,tr_loaded
tr_bad:
        ld      de,msg_badload
        jp      errmsg
tr_loaded:
        ld      hl,(tailptr)
        ld      de,DEFAULT_FCB
        call    parse
        call    skipnb
        ld      de,DEFAULT_FCB2
        call    parse
        xor     a
        ld      (DEFAULT_FCB+FCB_CR),a
        ld      hl,(tailptr)    ; the tail keeps its leading blank
        ld      de,CMD_TAIL+1
        ld      b,0
tr_tail:
        ld      a,(hl)
        ld      (de),a
        or      a
        jr      z,tr_tailend
        inc     hl
        inc     de
        inc     b
        jr      tr_tail
tr_tailend:
        ld      a,b
        ld      (CMD_TAIL),a
        ld      a,(curdsk)      ; "B:PROG" used B: only to load PROG
        ld      e,a
        ld      c,F_SELECT
        call    BDOS
        call    dma80
        ; the line editor echoed only a CR after the command: without the
        ; LF the program's first output would overwrite the command line
        call    crlf
        ld      sp,stack_top
        ld      hl,ccp_return
        push    hl
        xor     a
        ld      b,a
        ld      c,a
        ld      d,a
        ld      e,a
        ld      h,a
        ld      l,a
        jp      TPA_BASE

; ---------------------------------------------------------------- batch
; Take the last record of A:$$$.SUB as the command line and drop it from
; the file. NZ when a line was taken, Z when the console should be read.
readsub:
        call    subfcb
        ld      de,cfcb
        ld      c,F_OPEN
        call    BDOS
        inc     a
        ret     z
        ld      a,(cfcb+FCB_RC)
        or      a
        jr      z,rs_over
        dec     a
        ld      (cfcb+FCB_CR),a
        ld      de,cmdlen       ; the record's length byte lands on cmdlen
        call    setdma
        ld      de,cfcb
        ld      c,F_READ
        call    BDOS
        push    af
        call    dma80
        pop     af
        or      a
        jr      nz,rs_over
        ld      hl,cfcb+FCB_RC
        dec     (hl)
        ; the close has to write the shorter record count even though
        ; nothing was written through this FCB
        xor     a
        ld      (cfcb+FCB_S2),a
        ld      de,cfcb
        ld      c,F_CLOSE
        call    BDOS
        ld      a,1
        ld      (subflag),a
        call    prompt
        ld      a,(cmdlen)
        cp      CMD_MAX+1
        jr      c,rs_echo
        ld      a,CMD_MAX
rs_echo:
        ld      hl,cmdtext
        ld      b,a
        inc     b
        jr      rs_echonext
rs_echochar:
        ld      a,(hl)
        call    putc
        inc     hl
rs_echonext:
        djnz    rs_echochar
        ld      a,CR
        call    putc
        call    brkkey          ; a key at the echo stops the batch
        jr      nz,rs_abort
        inc     a               ; NZ: run the line
        ret
rs_abort:
        call    delsub
        jp      prompt_loop
rs_over:
        call    delsub
        xor     a
        ret

; cfcb = a fresh FCB for A:$$$.SUB, zero from EX on.
subfcb:
        ld      hl,subname
        ld      de,cfcb
        ld      bc,FCB_EX
        ldir
        xor     a
        ld      b,FCB_SIZE-FCB_EX
sf_zero:
        ld      (de),a
        inc     de
        djnz    sf_zero
        ret

; A:$$$.SUB deleted, through cfcb (the batch is over).
delsub:
        call    subfcb
        ld      de,cfcb
        ld      c,F_DELETE
        jp      BDOS

subname:
        .byte   1               ; A:
        .ascii  "$$$     SUB"

; ---------------------------------------------------------------- errors
; HL = the token to show: an extra argument, or the end of the line for
; nothing at all
errhere:
        ld      (errtok),hl
        ; falls through to comerr
; The token being worked on when things went wrong, then '?'.
comerr:
        call    crlf
        ld      hl,(errtok)
ce_char:
        ld      a,(hl)
        cp      ' '+1
        jr      c,ce_end
        call    putc
        inc     hl
        jr      ce_char
ce_end:
        ld      a,'?'
        call    putc
        call    crlf
        jr      abort

; DE = message
errmsg:
        ld      c,F_PRINT
        call    BDOS
        ; falls through to abort
; Back to the prompt; a batch whose line failed is dropped.
abort:
        ld      a,(subflag)
        or      a
        call    nz,delsub
        jp      prompt_loop

; ---------------------------------------------------------------- parsing
; parse: HL = cursor, DE = 16 bytes of FCB (drive, name, type, EX, S1, S2,
; RC). Returns HL on the delimiter after the name, A = number of '?' in
; name and type, carry set for a bad drive or a control character.
parse:
        call    skipbl
        or      a
        jr      z,pa_begin      ; an empty token keeps the previous one for errors
        ld      (errtok),hl
pa_begin:
        xor     a
        ld      (qcount),a
        ld      (perr),a
        ld      a,(hl)
        or      a
        jr      z,pa_nodrive
        inc     hl
        ld      a,(hl)
        dec     hl
        cp      ':'
        jr      nz,pa_nodrive
        ld      a,(hl)
        sub     'A'
        cp      DRIVES
        jr      nc,pa_baddrive
        inc     a
        ld      (de),a
        inc     hl
        inc     hl
        jr      pa_name
pa_baddrive:
        ld      a,1
        ld      (perr),a
pa_nodrive:
        xor     a
        ld      (de),a
pa_name:
        inc     de
        ld      b,NAME_LEN
        call    field
        ld      a,(hl)
        cp      '.'
        jr      nz,pa_type
        inc     hl
pa_type:
        ld      b,TYPE_LEN
        call    field
        xor     a
        ld      b,FCB_AL-FCB_EX ; EX, S1, S2, RC
pa_zero:
        ld      (de),a
        inc     de
        djnz    pa_zero
        ld      a,(perr)
        rrca
        ld      a,(qcount)
        ret

; Copy up to B name characters from HL to DE, blank padded; '*' fills the
; rest with '?'. Characters past the field are skipped.
field:
        call    isdelim
        jr      z,fi_pad
        inc     hl
        cp      '*'
        jr      z,fi_star
        cp      '?'
        call    z,qinc
        ld      (de),a
        inc     de
        djnz    field
fi_skip:
        call    isdelim
        ret     z
        inc     hl
        jr      fi_skip
fi_star:
        ld      a,'?'
        ld      (de),a
        inc     de
        call    qinc
        djnz    fi_star
        jr      fi_skip
fi_pad:
        ld      a,' '
fi_padchar:
        ld      (de),a
        inc     de
        djnz    fi_padchar
        ret

; One more '?' counted in qcount; keeps A, BC, DE, HL.
qinc:
        push    hl
        ld      hl,qcount
        inc     (hl)
        pop     hl
        ret

; A = (HL); Z when it ends a name. Control characters end it too, as faults.
isdelim:
        ld      a,(hl)
        or      a
        ret     z
        cp      ' '
        jr      c,id_control
        ret     z
        push    hl
        push    bc
        ld      hl,delims
        ld      b,delims_end-delims
id_next:
        cp      (hl)
        jr      z,id_done
        inc     hl
        djnz    id_next
id_done:
        pop     bc
        pop     hl
        ret
id_control:
        ld      a,1
        ld      (perr),a
        xor     a
        ret

delims: .ascii  "=_.:;<>"
delims_end:

; A number of at most three digits and value 255 or less, as a token of its
; own (USER 7, SAVE 12). Returns it in A, HL after it.
readnum:
        ld      de,cfcb
        call    parse
        jp      c,comerr
        or      a
        jp      nz,comerr
        ld      a,(cfcb+FCB_DR)
        or      a
        jp      nz,comerr
        ld      a,(cfcb+FCB_TYPE)
        cp      ' '
        jp      nz,comerr
        ld      a,(cfcb+FCB_NAME)
        cp      ' '
        jp      z,comerr        ; missing: the command word is shown
        push    hl
        ld      hl,cfcb+FCB_NAME
        ld      b,NAME_LEN
        ld      c,0
num_digit:
        ld      a,(hl)
        cp      ' '
        jr      z,num_end
        sub     '0'
        cp      10
        jp      nc,comerr
        ld      d,a
        ld      a,c
        cp      26
        jp      nc,comerr
        add     a,a
        ld      e,a
        add     a,a
        add     a,a
        add     a,e
        add     a,d
        jp      c,comerr
        ld      c,a
        inc     hl
        djnz    num_digit
num_end:
        pop     hl
        ld      a,c
        ret

; An unambiguous file name that must be there, parsed into the FCB at DE.
pufn:
        push    de
        call    parse
        pop     de
        jp      c,comerr
        or      a
        jp      nz,comerr
        inc     de
        ld      a,(de)
        cp      ' '
        jp      z,comerr
        ret

; HL past the blanks at HL; A = the character it stops on.
skipbl:
        ld      a,(hl)
        cp      ' '
        ret     nz
        inc     hl
        jr      skipbl

; HL on the first blank or the end (0) of the token at HL; A = that byte.
skipnb:
        ld      a,(hl)
        or      a
        ret     z
        cp      ' '
        ret     z
        inc     hl
        jr      skipnb

; ---------------------------------------------------------------- console
; A new line, then the prompt: the current drive's letter and '>'.
prompt:
        call    crlf
        ld      a,(curdsk)
        add     a,'A'
        call    putc
        ld      a,'>'
        jr      putc

; CR LF to the console; keeps BC, DE, HL.
crlf:
        ld      a,CR
        call    putc
        ld      a,LF
        ; falls through to putc
; A to the console; keeps BC, DE, HL.
putc:
        push    bc
        push    de
        push    hl
        ld      e,a
        ld      c,F_CONOUT
        call    BDOS
        pop     hl
        pop     de
        pop     bc
        ret

; B characters from HL, attribute bits stripped
putn:
        ld      a,(hl)
        and     0x7F
        call    putc
        inc     hl
        djnz    putn
        ret

; NZ if a key was pressed (and it is eaten); keeps BC, DE, HL.
brkkey:
        push    bc
        push    de
        push    hl
        ld      c,F_CONST
        call    BDOS
        or      a
        jr      z,bk_done
        ld      c,F_CONIN
        call    BDOS
        ld      a,1
        or      a
bk_done:
        pop     hl
        pop     de
        pop     bc
        ret

; The DMA back at DEFAULT_DMA.
dma80:
        ld      de,DEFAULT_DMA
        ; falls through to setdma
; DE = the DMA address for the next record transfers.
setdma:
        ld      c,F_SETDMA
        jp      BDOS

; curdsk and curusr taken from CDISK.
getcdisk:
        ld      a,(CDISK)
        and     0x0F
        ld      (curdsk),a
        ld      a,(CDISK)
        rrca
        rrca
        rrca
        rrca
        and     0x0F
        ld      (curusr),a
        ret

; CDISK made from curdsk and curusr.
putcdisk:
        ld      a,(curusr)
        rlca
        rlca
        rlca
        rlca
        and     0xF0
        ld      b,a
        ld      a,(curdsk)
        and     0x0F
        or      b
        ld      (CDISK),a
        ret

msg_nofile:     .ascii  "\r\nNO FILE$"
msg_exists:     .ascii  "\r\nFILE EXISTS$"
msg_nospace:    .ascii  "\r\nNO SPACE$"
msg_badload:    .ascii  "\r\nBAD LOAD$"
msg_readerr:    .ascii  "\r\nREAD ERROR$"
msg_all:        .ascii  "\r\nALL (Y/N)?$"

; ---------------------------------------------------------------- state
; Nothing here outlives a warm boot: curdsk and curusr are taken again
; from CDISK, the rest is set before each use.
curdsk:         .byte   0       ; current drive, 0 = A:
curusr:         .byte   0       ; current user number
subflag:        .byte   0       ; the line being run came from $$$.SUB
qcount:         .byte   0       ; parse: '?' in the name and type
perr:           .byte   0       ; parse: 1 for a bad drive or a control character
dircount:       .byte   0       ; DIR: names shown so far (four to a line)
dirfound:       .byte   0       ; DIR: 1 once any entry matched
dirletter:      .byte   0       ; DIR: the drive letter each line starts with
savecnt:        .byte   0       ; SAVE: pages still to write
errtok:         .word   0       ; start of the token an error message shows
tailptr:        .word   0       ; the command line after the command word
cfcb:           .space  FCB_SIZE ; command file, $$$.SUB, scratch

ccp_end:
