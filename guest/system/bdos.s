; BDOS: the CP/M 2.2 system calls.  Linked at BDOS_BASE and entered at
; BDOS_ENTRY (the memory map, cmake/machine_map.cmake), which the JP at
; BDOS_VECTOR (0x0005) reaches.
;
; A program calls BDOS_VECTOR with C = function number and DE = parameter
; (E alone where it is a byte).  Results go back in A = L and B = H.  The
; functions, their numbers, what goes in and what comes out are all in
; `functab` below; the routines follow in the same groups: console, drives,
; then files.
;
; Register use: every entry saves IX and IY and restores them on the way
; out; the alternate registers are never touched.
;
; Working state lives in this image only (never in the CCP area), and the
; image as assembled is the initial state: a warm boot reloads it from the
; system tracks, so every variable at the end starts at its assembled value.
;
; Inside the file functions IX points at the caller's FCB.  During a file
; call FCB byte 0 holds the user number (so that directory entries compare
; byte for byte); the drive code is put back on the way out.  Bit 7 of S2 in
; an open FCB (S2_CLEAN) means "not written since it was opened": close
; skips the directory write while it is set.

        .include "cpm.inc"

        .org    0
        .space  BDOS_ENTRY - BDOS_BASE  ; callers' stacks run into these

; ---------------------------------------------------------------- entry

; What the entry pushes on its own stack before it calls the function:
; IX and IY, two bytes each.  retfail drops everything below them.
ENTRY_PUSHES    .equ    2 * 2

bdos:   ld      (caller_sp),sp
        ld      sp,stacktop
        push    ix
        push    iy                      ; ENTRY_PUSHES bytes so far
        ld      (info),de
        push    de
        pop     ix
        ld      hl,0
        ld      (retval),hl
        xor     a
        ld      (resel),a
        ld      (zeronew),a
        ld      a,c
        call    dispatch
        ; falls through to bdexit
bdexit: ld      a,(resel)
        or      a
        jr      z,bdexit_regs
        ld      hl,(info)
        ld      a,(fcbdr)
        ld      (hl),a                  ; the caller's drive code back in DR
bdexit_regs:
        pop     iy
        pop     ix
        ld      hl,(retval)
        ld      a,l
        ld      b,h
        ld      sp,(caller_sp)
        ret

; A = error code: leave the function at once with that result, from any
; depth of calls: the stack goes back to just after the entry's pushes.
retfail:
        ld      (retval),a
        ld      sp,stacktop - ENTRY_PUSHES
        jr      bdexit

; A = function number: jump to its routine with IX = DE = the parameter
dispatch:
        cp      FUNCS
        ret     nc                      ; unknown functions return 0
        ld      hl,functab
        add     a,a
        call    add_hl_a
        ld      a,(hl)
        inc     hl
        ld      h,(hl)
        ld      l,a
        jp      (hl)

; The system calls, one word each, in function number order.  Each row
; names its number, and the assembler refuses a row that is not in its
; place, so the table cannot drift from the numbers in cpm.inc.
        .macro  bdosfn  number, routine
        .if     . - functab - 2 * (\number)
        .error  "functab: the row of function \number is out of its place"
        .endif
        .word   \routine
        .endm
;
;       number, routine                        ;  C  what goes in        what comes out
functab:
        bdosfn  F_RESET, WBOOT_VECTOR          ;  0  -                   (warm boot)
        bdosfn  F_CONIN, console_input         ;  1  -                   A = key, echoed
        bdosfn  F_CONOUT, console_output       ;  2  E = character
        bdosfn  F_RDRIN, reader_input          ;  3  -                   A = character
        bdosfn  F_PUNOUT, punch_output         ;  4  E = character
        bdosfn  F_LSTOUT, list_output          ;  5  E = character
        bdosfn  F_DIRIO, direct_io             ;  6  E = 0FFh or char    A = key or 0
        bdosfn  F_GETIOB, get_iobyte           ;  7  -                   A = IOBYTE
        bdosfn  F_SETIOB, set_iobyte           ;  8  E = IOBYTE
        bdosfn  F_PRINT, print_string          ;  9  DE = '$'-ended text
        bdosfn  F_READLINE, read_line          ; 10  DE = line buffer    buffer filled
        bdosfn  F_CONST, console_status        ; 11  -                   A = 0 none, 1 key
        bdosfn  F_VERSION, version_number      ; 12  -                   HL = 0022h
        bdosfn  F_RESETDISK, reset_disks       ; 13  -                   (A: selected, DMA 80h)
        bdosfn  F_SELECT, select_disk          ; 14  E = drive 0-15
        bdosfn  F_OPEN, open_file              ; 15  DE = FCB            A = 0-3, 0FFh none
        bdosfn  F_CLOSE, close_file            ; 16  DE = FCB            A = 0-3, 0FFh none
        bdosfn  F_FIRST, search_first          ; 17  DE = FCB            A = 0-3 (at DMA), 0FFh
        bdosfn  F_NEXT, search_next            ; 18  -                   A = 0-3 (at DMA), 0FFh
        bdosfn  F_DELETE, delete_file          ; 19  DE = FCB            A = 0, 0FFh none
        bdosfn  F_READ, read_seq               ; 20  DE = FCB            A = 0, 1 end of file
        bdosfn  F_WRITE, write_seq             ; 21  DE = FCB            A = 0, 1 dir full, 2 disk full
        bdosfn  F_MAKE, make_file              ; 22  DE = FCB            A = 0-3, 0FFh dir full
        bdosfn  F_RENAME, rename_file          ; 23  DE = FCB/new at 16  A = 0, 0FFh none

        bdosfn  F_LOGINVEC, login_vector       ; 24  -                   HL = logged-in drives
        bdosfn  F_CURDISK, current_disk        ; 25  -                   A = drive
        bdosfn  F_SETDMA, set_dma              ; 26  DE = record buffer
        bdosfn  F_GETALV, alloc_vector         ; 27  -                   HL = ALV
        bdosfn  F_WRPROT, write_protect        ; 28  -                   (current drive R/O)
        bdosfn  F_ROVEC, ro_vector             ; 29  -                   HL = R/O drives
        bdosfn  F_SETATTR, set_attributes      ; 30  DE = FCB            A = 0, 0FFh none
        bdosfn  F_GETDPB, disk_params          ; 31  -                   HL = DPB
        bdosfn  F_USER, user_code              ; 32  E = user, or 0FFh   A = user (for 0FFh)
        bdosfn  F_READRAND, read_random        ; 33  DE = FCB, R0-R2     A = 0, 1, 3, 4, 6
        bdosfn  F_WRITERAND, write_random      ; 34  DE = FCB, R0-R2     A = 0, 2, 3, 5, 6
        bdosfn  F_SIZE, file_size              ; 35  DE = FCB            R0-R2 = records
        bdosfn  F_SETRAND, set_random          ; 36  DE = FCB            R0-R2 = position
        bdosfn  F_RESETDRV, reset_drives       ; 37  DE = drive bits     A = 0
        bdosfn  38, no_function                ; 38  (MP/M only)         A = 0
        bdosfn  39, no_function                ; 39  (MP/M only)         A = 0
        bdosfn  F_WRITEZF, write_random_zero   ; 40  as 34, new blocks zero-filled
FUNCS           .equ    (. - functab) / 2

; ---------------------------------------------------------------- console

; The keys and controls the console routines know, besides BS, TAB, LF,
; CR and DEL (cpm.inc)
CTRL_C          .equ    0x03            ; first key of a line: warm boot
CTRL_E          .equ    0x05            ; new line on the screen only
CTRL_P          .equ    0x10            ; printer echo on/off
CTRL_R          .equ    0x12            ; retype the line
CTRL_S          .equ    0x13            ; pause output
CTRL_U          .equ    0x15            ; drop the line, '#', start again
CTRL_X          .equ    0x18            ; rub the line out, start again
TAB_WIDTH       .equ    8
KEY_BITS        .equ    0x7F            ; BIOS CONIN gives 8 bits; keys are 7

; 1  console input with echo of printable characters, CR, LF, BS and TAB
console_input:
        call    conin
        ld      (retval),a
        ld      c,a
        cp      ' '
        jr      nc,ci_echo
        ld      hl,echoed_controls
        ld      b,echoed_end - echoed_controls
ci_control:
        cp      (hl)
        jr      z,ci_echo
        inc     hl
        djnz    ci_control
        ret
ci_echo:
        jp      put_char
echoed_controls:
        .byte   CR, LF, TAB, BS
echoed_end:

; 2  E = character to the console, TAB expanded
console_output:
        ld      c,e
        jp      put_char

; 3  A = character from the reader
reader_input:
        call    BIOS_READER
        jr      ret_a

; 4  E = character to the punch
punch_output:
        ld      c,e
        jp      BIOS_PUNCH

; 5  E = character to the printer
list_output:
        ld      c,e
        jp      BIOS_LIST

; 6  direct console I/O.  E = 0FFh: a key if one is ready (no echo), else 0.
; Anything else goes straight to the console.
direct_io:
        ld      a,e
        inc     a
        jr      nz,dio_out
        ld      a,(kbchar)
        or      a
        jr      nz,dio_key
        call    BIOS_CONST
        or      a
        ret     z
dio_key:
        call    conin
        jr      ret_a
dio_out:
        ld      c,e
        jp      BIOS_CONOUT

; 7  A = IOBYTE
get_iobyte:
        ld      a,(IOBYTE)
        jr      ret_a

; 8  E = new IOBYTE
set_iobyte:
        ld      a,e
        ld      (IOBYTE),a
        ret

; 9  DE -> '$'-ended text to the console
print_string:
        ex      de,hl
        jp      put_string

; 11  A = 1 if a key is waiting, else 0
console_status:
        call    key_check
        jr      ret_a

; 12  HL = 0022h: CP/M 2.2 on a plain 8080/Z80 system
CPM_VERSION     .equ    0x22
version_number:
        ld      a,CPM_VERSION
        ; falls through to ret_a
; A = the function's result; the shared end of the one-byte functions
ret_a:  ld      (retval),a
        ; falls through to no_function
; 38, 39 and numbers past the table: nothing, result 0
no_function:
        ret

; 10  read a line into the buffer at IX (CONBUF_MAX room, CONBUF_LEN count,
; then the text) with the editing keys below; it ends on CR or LF, which
; are not stored, or when the buffer is full
read_line:
        ld      a,(column)
        ld      (startcol),a
rl_restart:
        ld      (ix+CONBUF_LEN),0
        push    ix
        pop     iy
        inc     iy
        inc     iy                      ; IY: where the next character goes
rl_key: call    conin
        cp      CR
        jr      z,rl_end
        cp      LF
        jr      z,rl_end
        cp      BS
        jr      z,rl_backspace
        cp      DEL
        jr      z,rl_rubout
        cp      CTRL_X
        jr      z,rl_kill
        cp      CTRL_U
        jr      z,rl_newline
        cp      CTRL_R
        jr      z,rl_retype
        cp      CTRL_E
        jr      z,rl_physeol
        cp      CTRL_P
        jr      z,rl_printer
        cp      CTRL_C
        jr      nz,rl_store
        ld      b,(ix+CONBUF_LEN)
        inc     b
        dec     b
        jp      z,WBOOT_VECTOR          ; ^C as the first key
rl_store:
        ld      (iy+0),a
        inc     iy
        inc     (ix+CONBUF_LEN)
        call    show_char
        ld      a,(ix+CONBUF_LEN)
        cp      (ix+CONBUF_MAX)
        jr      c,rl_key
rl_end: ld      c,CR                    ; CR only: the cursor stays on the line
        jp      put_char

rl_physeol:
        call    crlf
        jr      rl_key

rl_printer:
        ld      hl,listcp
        ld      a,(hl)
        xor     1
        ld      (hl),a
        jr      rl_key

rl_rubout:
        call    rl_droplast             ; teletype rubout: echo what goes
        jr      c,rl_key
        call    show_char
        jr      rl_key

rl_kill:
        ld      a,(startcol)
        call    rub_to_column
        jr      rl_restart

rl_newline:
        call    hash_newline
        jr      rl_restart

rl_retype:
        call    hash_newline
        call    retype_line
        jr      rl_key

; backspace: find the column the shortened line ends at by retyping it
; without output, then rub out back to there
rl_backspace:
        call    rl_droplast
        jr      c,rl_key
        ld      hl,quiet
        inc     (hl)
        ld      a,(column)
        push    af
        ld      a,(startcol)
        ld      (column),a
        call    retype_line
        ld      hl,quiet
        dec     (hl)
        pop     bc
        ld      hl,column
        ld      a,(hl)
        ld      (hl),b
        call    rub_to_column
        jp      rl_key

; drop the last character of the line: A = it, carry if the line was empty
rl_droplast:
        ld      a,(ix+CONBUF_LEN)
        sub     1
        ret     c
        ld      (ix+CONBUF_LEN),a
        dec     iy
        ld      a,(iy+0)
        ret

; A = column: rub out characters until the cursor is back there
rub_to_column:
        ld      hl,column
        cp      (hl)
        ret     nc
        push    af
        ld      c,BS
        call    put_char
        ld      c,' '
        call    put_char
        ld      c,BS
        call    put_char
        pop     af
        jr      rub_to_column

; '#', new line, and blanks up to the column the input started at
hash_newline:
        ld      c,'#'
        call    put_char
        call    crlf
hn_pad: ld      a,(column)
        ld      hl,startcol
        cp      (hl)
        ret     nc
        ld      c,' '
        call    put_char
        jr      hn_pad

; show the buffered line again
retype_line:
        push    ix
        pop     hl
        inc     hl                      ; HL -> CONBUF_LEN, the text follows
        ld      b,(hl)
rt_char:
        inc     hl
        ld      a,b
        or      a
        ret     z
        push    bc
        push    hl
        ld      a,(hl)
        call    show_char
        pop     hl
        pop     bc
        dec     b
        jr      rt_char

; A = character as the line editor shows it: controls as ^X
show_char:
        ld      c,a
        cp      TAB
        jr      z,put_char
        cp      ' '
        jr      nc,put_char
        push    bc
        ld      c,'^'
        call    put_char
        pop     bc
        ld      a,c
        add     a,'@'                   ; ^A for 01h, ^Z for 1Ah
        ld      c,a
        jr      put_char

; next key: the one held back by the break check, else the BIOS's
conin:  ld      hl,kbchar
        ld      a,(hl)
        ld      (hl),0
        or      a
        ret     nz
        call    BIOS_CONIN
        and     KEY_BITS
        ret

; A = 1 if a key is waiting.  ^S pauses until the next key (^C then warm
; boots); any other key is kept for the next console input.
key_check:
        ld      a,(kbchar)
        or      a
        jr      nz,kc_waiting
        call    BIOS_CONST
        or      a
        ret     z
        call    BIOS_CONIN
        and     KEY_BITS
        cp      CTRL_S
        jr      nz,kc_hold
        call    BIOS_CONIN
        and     KEY_BITS
        cp      CTRL_C
        jp      z,WBOOT_VECTOR
        xor     a
        ret
kc_hold:
        ld      (kbchar),a
kc_waiting:
        ld      a,1
        ret

crlf:   ld      c,CR
        call    put_char
        ld      c,LF
        jr      put_char

; HL -> '$'-terminated text
put_string:
        ld      a,(hl)
        cp      '$'
        ret     z
        push    hl
        ld      c,a
        call    put_char
        pop     hl
        inc     hl
        jr      put_string

; C = character to the console, TAB expanded to the next multiple of 8
put_char:
        ld      a,c
        cp      TAB
        jr      nz,raw_out
pc_tab: ld      c,' '
        call    raw_out
        ld      a,(column)
        and     TAB_WIDTH - 1
        jr      nz,pc_tab
        ret

; C = character: break check, console, printer echo, column count.  With
; quiet set only the column moves.  Keeps BC.
raw_out:
        ld      a,(quiet)
        or      a
        jr      nz,ro_column
        push    bc
        call    key_check
        pop     bc
        push    bc
        call    BIOS_CONOUT
        pop     bc
        ld      a,(listcp)
        or      a
        jr      z,ro_column
        push    bc
        call    BIOS_LIST
        pop     bc
ro_column:
        ld      hl,column
        ld      a,c
        cp      DEL
        ret     z
        cp      ' '
        jr      c,ro_control
        inc     (hl)
        ret
ro_control:
        cp      BS
        jr      nz,ro_cr
        ld      a,(hl)
        or      a
        ret     z
        dec     (hl)
        ret
ro_cr:  cp      CR
        ret     nz
        ld      (hl),0
        ret

; ---------------------------------------------------------------- errors

; HL -> reason: "Bdos Err On X: reason", then wait for a key (in A)
disk_error:
        push    hl
        ld      a,(seldrv)
        add     a,'A'
        ld      (msg_drive),a
        ld      hl,msg_bdos_err
        call    put_string
        pop     hl
        call    put_string
        jp      conin

; an error the program cannot go on from: any key warm boots
fatal_error:
        call    disk_error
        jp      WBOOT_VECTOR

; the drive being worked on must not be R/O (function 28, or a changed disk)
check_drive_rw:
        ld      a,(seldrv)
        ld      hl,rovec
        call    test_vector
        ret     z
        ld      hl,msg_ro
        jr      fatal_error

; a write to the file at IX: drive and file must be writable
check_file_write:
        call    check_drive_rw
        push    ix
        pop     hl
        ; falls through to check_file_rw
; HL -> FCB or directory entry: File R/O error if T1' is set.  Keeps HL.
check_file_rw:
        push    hl
        ld      de,FCB_TYPE
        add     hl,de
        bit     7,(hl)                  ; ATTR_BIT
        pop     hl
        ret     z
        ld      hl,msg_file_ro
        jr      fatal_error

msg_bdos_err:
        .byte   CR, LF
        .ascii  "Bdos Err On "
msg_drive:
        .ascii  "A: $"                  ; the letter is filled in
msg_bad_sector:
        .ascii  "Bad Sector$"
msg_select:
        .ascii  "Select$"
msg_file_ro:
        .ascii  "File "                 ; runs on into "R/O"
msg_ro: .ascii  "R/O$"

; ---------------------------------------------------------------- drives

NO_DRIVE        .equ    0xFF            ; seldrv: no drive's tables loaded
USER_BITS       .equ    0x1F            ; user numbers as function 32 keeps them
DRIVE_BITS      .equ    0x0F            ; drive numbers 0-15 in a vector

; 13  every drive logged out and read/write again, A: current, DMA at 80h
reset_disks:
        ld      hl,0
        ld      (loginvec),hl
        ld      (rovec),hl
        xor     a
        ld      (curdsk),a
        ld      l,DEFAULT_DMA
        ld      (dma),hl
        dec     a
        ld      (seldrv),a              ; NO_DRIVE
        ret

; 14  E = drive: always through the BIOS SELDSK, with the DPB copied again (a program
; that changed the DPB selects the drive to make it count).  Going round
; the shortcut in select_drive also means E = 0FFh, the value seldrv holds for
; "none", reaches the BIOS and gives the Select error like any other drive
; that is not there.
select_disk:
        ld      a,e
        push    af
        call    select_bios
        pop     af
        ld      (curdsk),a              ; only once the drive is there
        ret

; 24  HL = a bit for every drive logged in since the last reset
login_vector:
        ld      hl,(loginvec)
        jr      ret_hl

; 25  A = current drive
current_disk:
        ld      a,(curdsk)
        jp      ret_a

; 26  DE = buffer for the next record transfers
set_dma:
        ld      (dma),de
        ret

; 27  HL = the current drive's allocation vector
alloc_vector:
        call    select_default
        ld      hl,(alv)
        jr      ret_hl

; 28  the current drive R/O until the next reset
write_protect:
        ld      a,(curdsk)
        ld      hl,rovec
        jr      set_vector

; 29  HL = a bit for every R/O drive
ro_vector:
        ld      hl,(rovec)
        jr      ret_hl

; 31  HL = the current drive's DPB
disk_params:
        call    select_default
        ld      hl,(dpbaddr)
        ; falls through to ret_hl
; HL = the function's result; the shared end of the word functions
ret_hl: ld      (retval),hl
        ret

; 32  E = 0FFh: A = user number; else E = the new user number
user_code:
        ld      a,e
        inc     a
        ld      a,(user)
        jp      z,ret_a
        ld      a,e
        and     USER_BITS
        ld      (user),a
        ret

; 37  log out the drives whose bits are set in DE
reset_drives:
        ld      a,NO_DRIVE
        ld      (seldrv),a
        ld      a,e
        cpl
        ld      e,a
        ld      a,d
        cpl
        ld      d,a
        ld      hl,loginvec
        call    and_vector
        inc     hl                      ; rovec follows loginvec
        ; falls through to and_vector
and_vector:
        ld      a,(hl)
        and     e
        ld      (hl),a
        inc     hl
        ld      a,(hl)
        and     d
        ld      (hl),a
        ret

; A = drive -> HL = its bit in a drive vector
drive_bit:
        ld      hl,1
        and     DRIVE_BITS
        ret     z
db_shift:
        add     hl,hl
        dec     a
        jr      nz,db_shift
        ret

; HL -> vector, A = drive: Z if the drive's bit is clear
test_vector:
        push    hl
        call    drive_bit
        ex      de,hl
        pop     hl
        ld      a,(hl)
        and     e
        ret     nz
        inc     hl
        ld      a,(hl)
        and     d
        ret

; HL -> vector, A = drive: set the drive's bit
set_vector:
        push    hl
        call    drive_bit
        ex      de,hl
        pop     hl
        ld      a,(hl)
        or      e
        ld      (hl),a
        inc     hl
        ld      a,(hl)
        or      d
        ld      (hl),a
        ret

select_default:
        ld      a,(curdsk)
        ; falls through to select_drive
; A = drive: make it the one the disk routines work on, logging it in on
; its first use since a reset
select_drive:
        ld      hl,seldrv
        cp      (hl)
        ret     z
        ; falls through to select_bios
select_bios:
        ld      (seldrv),a
        ld      hl,loginvec
        call    test_vector
        ld      e,0
        jr      z,sb_call
        inc     e                       ; E bit 0 set: selected before
sb_call:
        ld      a,(seldrv)
        ld      c,a
        call    BIOS_SELDSK
        ld      a,h
        or      l
        jr      nz,sb_tables
        ld      hl,msg_select
        jp      fatal_error
sb_tables:
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ld      (xlt),de
        ld      de,DPH_DIRBUF - 1
        add     hl,de
        ld      de,dirbuf               ; DIRBUF, DPB, CSV, ALV
        ld      bc,DPH_SIZE - DPH_DIRBUF
        ldir
        ld      hl,(dpbaddr)
        ld      de,dpb
        ld      bc,DPB_SIZE
        ldir
        ld      a,(seldrv)
        ld      hl,loginvec
        call    test_vector
        ret     nz
; First use: mark the directory blocks and every block a directory entry
; holds, and record the directory checksums.
        ld      a,(seldrv)
        ld      hl,loginvec
        call    set_vector
        ld      hl,(dsm)
        ld      b,3                     ; 8 blocks a byte
        call    shift_right
        inc     hl
        ld      b,h
        ld      c,l
        ld      hl,(alv)
sb_clear_alv:
        ld      (hl),0
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,sb_clear_alv
        ld      hl,(alv)
        ld      de,(al0)
        ld      (hl),e
        inc     hl
        ld      (hl),d
        ld      a,1
        ld      (ckstore),a
        ld      hl,DIR_BEFORE_FIRST
        ld      (dcnt),hl
sb_entry:
        call    dir_next
        jr      c,sb_logged
        ld      a,(hl)
        cp      DIR_USERS               ; users 0-31 hold files; E5 is free
        jr      nc,sb_entry
        ld      c,1
        call    mark_blocks
        jr      sb_entry
sb_logged:
        xor     a
        ld      (ckstore),a
        ret

; ---------------------------------------------------------------- sectors

; BIOS WRITE types in C
WRITE_ANY       .equ    0               ; a record of a block already in use
WRITE_DIR       .equ    1               ; a directory record: write it now
WRITE_NEW       .equ    2               ; first record of a newly allocated block

; HL = record number counted from the first track after the reserved ones:
; set track and sector
seek_record:
        ld      de,(spt)
        call    div16
        push    hl
        ld      hl,(off)
        add     hl,bc
        ld      b,h
        ld      c,l
        call    BIOS_SETTRK
        pop     bc
        ld      de,(xlt)
        call    BIOS_SECTRAN
        ld      b,h
        ld      c,l
        jp      BIOS_SETSEC

; HL / DE -> BC quotient, HL remainder
div16:  ld      b,h
        ld      c,l
        ld      hl,0
        ld      a,16
dv_bit: sla     c
        rl      b
        adc     hl,hl
        sbc     hl,de
        jr      c,dv_restore
        inc     c
        jr      dv_next
dv_restore:
        add     hl,de
dv_next:
        dec     a
        jr      nz,dv_bit
        ret

; HL = record: seek_record, transfer through the caller's buffer
seek_dma:
        call    seek_record
        ld      bc,(dma)
        jp      BIOS_SETDMA

read_sector:
        call    BIOS_READ
        jr      sector_result
; C = write type
write_sector:
        call    BIOS_WRITE
sector_result:
        or      a
        ret     z
        ld      hl,msg_bad_sector
        call    disk_error
        cp      CTRL_C
        ret     nz                      ; any other key: carry on regardless
        jp      WBOOT_VECTOR

; HL >>= B
shift_right:
        srl     h
        rr      l
        djnz    shift_right
        ret

add_hl_a:
        add     a,l
        ld      l,a
        ret     nc
        inc     h
        ret

; ---------------------------------------------------------------- directory

DIR_PER_RECORD  .equ    RECORD_SIZE / DIR_ENTRY_SIZE    ; 4
DIR_BEFORE_FIRST .equ   0xFFFF          ; dcnt before a scan: dir_next gives 0
NAME_BITS       .equ    0x7F            ; a name byte without its attribute bit
EXT_BITS        .equ    0x1F            ; EX counts 0-31, S2 counts above that
FULL_RC         .equ    0x80            ; RC of an extent filled to its end
S2_CLEAN        .equ    7               ; bit of FCB S2: not written since open

; How many bytes of the FCB at IX dir_search compares
SEARCH_FREE     .equ    FCB_NAME        ; the user byte alone (DIR_FREE: free)
SEARCH_NAME     .equ    FCB_EX          ; user, name and type: every extent
SEARCH_EXTENT   .equ    FCB_RC          ; up to and with EX, S1, S2: one extent

; HL = the directory record dcnt is in
dir_record:
        ld      hl,(dcnt)
        ld      b,2                     ; / DIR_PER_RECORD
        jr      shift_right

; the BIOS set for the directory record dcnt is in, through DIRBUF
dir_seek:
        call    dir_record
        ; falls through to seek_dirbuf
; HL = record: seek_record, transfer through DIRBUF
seek_dirbuf:
        call    seek_record
        ld      bc,(dirbuf)
        jp      BIOS_SETDMA

dir_read:
        call    dir_seek
        call    read_sector
        xor     a
        jr      dir_checksum

dir_write:
        call    check_drive_rw
        call    dir_seek
        ld      c,WRITE_DIR
        call    write_sector
        ld      a,1
        ; falls through to dir_checksum
; the checksum of the record in DIRBUF: stored when A or ckstore is set,
; else compared, a mismatch meaning the disk was changed: drive R/O
dir_checksum:
        ld      hl,ckstore
        or      (hl)
        ld      b,a
        ld      hl,(dirbuf)
        xor     a
        ld      c,RECORD_SIZE
dc_sum: add     a,(hl)
        inc     hl
        dec     c
        jr      nz,dc_sum
        ld      c,a
        push    bc
        call    dir_record
        pop     bc
        ld      de,(cks)
        ld      a,l
        sub     e
        ld      a,h
        sbc     a,d
        ret     nc                      ; past the checked records
        ld      de,(csv)
        add     hl,de
        ld      a,c
        inc     b
        dec     b
        jr      z,dc_compare
        ld      (hl),a
        ret
dc_compare:
        cp      (hl)
        ret     z
        ld      a,(seldrv)
        ld      hl,rovec
        jp      set_vector

; next directory entry: HL -> it, carry past the last one
dir_next:
        ld      hl,(dcnt)
        inc     hl
        ld      (dcnt),hl
        ex      de,hl
        ld      hl,(drm)
        or      a
        sbc     hl,de
        ret     c
        ld      a,e
        and     DIR_PER_RECORD - 1
        call    z,dir_read              ; first entry of a record: read it
        ld      a,(dcnt)
        and     DIR_PER_RECORD - 1
        rrca
        rrca
        rrca                            ; * DIR_ENTRY_SIZE
        ld      hl,(dirbuf)
        call    add_hl_a
        or      a
        ret

; A = bytes of the FCB at IX to compare (SEARCH_FREE, SEARCH_NAME or
; SEARCH_EXTENT): scan the directory
; from the start.  Found: HL -> entry, result 0-3, no carry.  Not found:
; result 0FFh, carry.  '?' in the FCB matches anything, S1 is ignored, EX
; is compared above EXM, bit 7 of every byte is ignored.  DR = '?' matches
; every entry, free ones too.
dir_search:
        ld      (srchn),a
        ld      hl,DIR_BEFORE_FIRST
        ld      (dcnt),hl
        ; falls through to dir_search_on
; the same search from the entry after the last one found
dir_search_on:
        call    dir_next
        jr      c,ds_none
        ld      a,(ix+FCB_DR)
        cp      '?'
        jr      z,ds_found
        push    hl
        push    ix
        pop     de
        ld      a,(srchn)
        ld      b,a
        ld      c,0
ds_byte:                                ; C = offset of the byte in FCB and entry
        ld      a,c
        cp      FCB_S1
        jr      z,ds_byte_ok
        ld      a,(de)
        cp      '?'
        jr      z,ds_byte_ok
        xor     (hl)
        and     NAME_BITS
        jr      z,ds_byte_ok
        ld      a,c
        cp      FCB_EX
        jr      nz,ds_mismatch
        ld      a,(de)                  ; EX: only the bits above EXM count
        xor     (hl)
        push    hl
        ld      hl,exm
        or      (hl)
        and     EXT_BITS
        cp      (hl)
        pop     hl
        jr      nz,ds_mismatch
ds_byte_ok:
        inc     hl
        inc     de
        inc     c
        djnz    ds_byte
        pop     hl
ds_found:
        ld      a,(dcnt)
        and     DIR_PER_RECORD - 1
        ld      (retval),a
        ret
ds_mismatch:
        pop     hl
        jr      dir_search_on
ds_none:
        ld      a,0xFF
        ld      (retval),a
        ret

; open the extent the FCB names (EX, S2): copy map and record count in
open_extent:
        ld      a,SEARCH_EXTENT
        call    dir_search
        ret     c
        ld      b,(ix+FCB_EX)
        push    bc
        push    ix
        pop     de
        ld      bc,DIR_ENTRY_SIZE
        ldir
        pop     bc
        ld      a,(ix+FCB_EX)
        ld      (ix+FCB_EX),b
        ld      (ix+FCB_S1),0
        set     S2_CLEAN,(ix+FCB_S2)
        cp      b
        jr      z,oe_done
        ld      (ix+FCB_RC),0           ; entry ends below the wanted extent
        jr      c,oe_done
        ld      (ix+FCB_RC),FULL_RC     ; entry goes on past it
oe_done:
        or      a
        ret

; make a directory entry for the FCB's extent, empty.  Carry: directory full
make_extent:
        ld      a,(ix+FCB_DR)
        push    af
        ld      (ix+FCB_DR),DIR_FREE
        ld      a,SEARCH_FREE
        call    dir_search
        pop     bc
        ld      (ix+FCB_DR),b
        ret     c
        push    hl
        xor     a
        ld      (ix+FCB_S1),a
        ld      (ix+FCB_RC),a
        res     S2_CLEAN,(ix+FCB_S2)
        push    ix
        pop     hl
        ld      de,FCB_AL
        add     hl,de
        ld      b,FCB_AL_SIZE
me_clear_map:
        ld      (hl),a
        inc     hl
        djnz    me_clear_map
        pop     de
        push    ix
        pop     hl
        ld      bc,DIR_ENTRY_SIZE
        ldir
        call    dir_write
        or      a
        ret

; write the FCB's extent back to its entry if it was written to.  The map
; takes the allocated blocks of both; EX and RC come from the FCB unless the
; entry already reaches further (so a caller may shorten RC, as the CCP does
; with $$$.SUB).  Carry: no entry (result 0FFh).
close_extent:
        or      a
        bit     S2_CLEAN,(ix+FCB_S2)
        ret     nz
        ld      a,SEARCH_EXTENT
        call    dir_search
        ret     c
        push    hl
        ld      de,DIR_AL
        add     hl,de
        push    ix
        pop     de
        ex      de,hl
        ld      bc,FCB_AL
        add     hl,bc
        ex      de,hl                   ; HL: entry map, DE: FCB map
        ld      b,FCB_AL_SIZE
ce_map: ld      a,(de)
        or      a
        jr      nz,ce_map_store
        ld      a,(hl)
        ld      (de),a
ce_map_store:
        ld      (hl),a
        inc     hl
        inc     de
        djnz    ce_map
        pop     iy
        ld      a,(ix+FCB_EX)
        cp      (iy+DIR_EX)
        jr      c,ce_write
        ld      (iy+DIR_EX),a
        ld      a,(ix+FCB_RC)
        ld      (iy+DIR_RC),a
ce_write:
        call    dir_write
        or      a
        ret

; ---------------------------------------------------------------- blocks

; HL -> block slot -> DE = block number, HL past the slot.  A disk with
; more than 256 blocks (DSM high byte set) has two-byte slots.
get_block:
        ld      e,(hl)
        inc     hl
        ld      d,0
        ld      a,(dsm+1)
        or      a
        ret     z
        ld      d,(hl)
        inc     hl
        ret

; HL -> directory entry, C = 1 to mark its blocks in use, 0 to free them
mark_blocks:
        ld      de,DIR_AL
        add     hl,de
        ld      b,FCB_AL_SIZE
        ld      a,(dsm+1)
        or      a
        jr      z,mb_slot
        ld      b,FCB_AL_SIZE / 2
mb_slot:
        push    bc
        call    get_block
        push    hl
        ld      a,d
        or      e
        jr      z,mb_next
        ld      hl,(dsm)
        or      a
        sbc     hl,de
        call    nc,set_block_bit
mb_next:
        pop     hl
        pop     bc
        djnz    mb_slot
        ret

; DE = block, C = 1 in use / 0 free
set_block_bit:
        call    alv_bit
        ld      b,a
        or      (hl)
        inc     c
        dec     c
        jr      nz,sbb_store
        xor     b
sbb_store:
        ld      (hl),a
        ret

; DE = block -> HL -> its ALV byte, A = its bit (bit 7 = first).  Keeps DE.
alv_bit:
        push    de
        ld      a,e
        and     7                       ; bit within the byte
        ex      de,hl
        ld      b,3                     ; 8 blocks a byte
        call    shift_right
        ld      de,(alv)
        add     hl,de
        ld      b,a
        inc     b
        ld      a,0x80
ab_shift:
        dec     b
        jr      z,ab_done
        rrca
        jr      ab_shift
ab_done:
        pop     de
        ret

; DE = a free block, now marked in use; carry if the disk is full
alloc_block:
        call    find_free
        ret     c
        ld      c,1
        jr      set_block_bit

; DE = the first free block; carry if there is none
find_free:
        ld      de,0
ff_try: call    alv_bit
        and     (hl)
        ret     z
        inc     de
        ld      hl,(dsm)
        or      a
        sbc     hl,de
        jr      nc,ff_try
        ret

; the FCB's map slot for record CR: HL -> slot, DE = block, Z if none.
; blkofs = the record within the block.
map_slot:
        ld      a,(exm)
        and     (ix+FCB_EX)
        ld      h,a
        ld      a,(ix+FCB_CR)
        rla
        srl     h
        rra
        ld      l,a                     ; HL = (EX and EXM) * 128 + CR
        ld      a,(blm)
        and     l
        ld      (blkofs),a
        ld      a,(bsh)
        ld      b,a
        call    shift_right
        ld      a,(dsm+1)
        or      a
        jr      z,ms_slot
        add     hl,hl
ms_slot:
        ld      de,FCB_AL
        add     hl,de
        push    ix
        pop     de
        add     hl,de
        push    hl
        call    get_block
        pop     hl
        ld      a,d
        or      e
        ret

; DE = block -> HL = record number of record blkofs in it
block_record:
        ex      de,hl
        ld      a,(bsh)
        ld      b,a
br_shift:
        add     hl,hl
        djnz    br_shift
        ld      a,(blkofs)
        or      l
        ld      l,a
        ret

; ---------------------------------------------------------------- records

; Results of the record functions
ERR_NO_DATA     .equ    1               ; read: no record there (end of file)
ERR_DIR_FULL    .equ    1               ; write: no entry for the next extent
ERR_DISK_FULL   .equ    2               ; write: no free block
ERR_CLOSE       .equ    3               ; random: the current extent will not close
ERR_NO_EXTENT   .equ    4               ; random read: the extent is not there
ERR_NO_DIR      .equ    5               ; random write: no entry for the extent
ERR_PAST_END    .equ    6               ; random: record past 65535 (R2 set)

; rwmode, what next_extent and rand_position do about a missing extent
RW_READ         .equ    0               ; fail
RW_WRITE        .equ    1               ; make it

MODULE_BITS     .equ    0x0F            ; S2: 16 modules of 32 extents
S2_COUNT        .equ    0x7F            ; S2 without its S2_CLEAN bit
S2_NONE         .equ    0xFF            ; S2 when no extent is open
CR_BITS         .equ    FULL_RC - 1     ; the record within an extent

; read record CR of the FCB's extent into the buffer (ERR_NO_DATA if there
; is nothing there)
read_record:
        ld      a,(ix+FCB_CR)
        cp      (ix+FCB_RC)
        jr      nc,rr_eof
        call    map_slot
        jr      z,rr_eof
        call    block_record
        call    seek_dma
        call    read_sector
        jr      ret_ok
rr_eof: ld      a,ERR_NO_DATA
        jp      retfail

; write the buffer as record CR, allocating its block if needed
; (ERR_DISK_FULL); RC grows to cover it
write_record:
        call    map_slot
        ld      c,WRITE_ANY
        jr      nz,wr_transfer
        push    hl
        call    alloc_block
        pop     hl
        ld      a,ERR_DISK_FULL
        jp      c,retfail
        ld      (hl),e
        ld      a,(dsm+1)
        or      a
        jr      z,wr_newblock
        inc     hl
        ld      (hl),d
wr_newblock:
        ld      c,WRITE_NEW
        ld      a,(zeronew)
        or      a
        call    nz,zero_block
wr_transfer:
        push    bc
        call    block_record
        call    seek_dma
        pop     bc
        call    write_sector
        res     S2_CLEAN,(ix+FCB_S2)
        ld      a,(ix+FCB_CR)
        inc     a
        cp      (ix+FCB_RC)
        jr      c,ret_ok
        jr      z,ret_ok
        ld      (ix+FCB_RC),a
        ; falls through to ret_ok
ret_ok: xor     a
        ld      (retval),a
        ret

; DE = new block: write zeros to all its records (through DIRBUF, which the
; next directory scan reads again).  Keeps DE, C = WRITE_ANY after.
zero_block:
        ld      a,(blkofs)
        push    af
        push    de
        ld      hl,(dirbuf)
        ld      b,RECORD_SIZE
zb_clear:
        ld      (hl),0
        inc     hl
        djnz    zb_clear
        xor     a
        ld      (blkofs),a
        ld      c,WRITE_NEW
zb_record:
        pop     de
        push    de
        push    bc
        call    block_record
        call    seek_dirbuf
        pop     bc
        push    bc
        call    write_sector
        pop     bc
        ld      c,WRITE_ANY
        ld      hl,blkofs
        inc     (hl)
        ld      a,(blm)
        cp      (hl)
        jr      nc,zb_record
        pop     de
        pop     af
        ld      (blkofs),a
        ret

; CR has run off the end of the extent: go on in the next one, closing this
; one first.  A = RW_READ (missing: ERR_NO_DATA, end of file) or RW_WRITE
; (made; directory full: ERR_DIR_FULL).  On failure the FCB keeps its place.
next_extent:
        ld      (rwmode),a
        call    close_extent
        jr      c,nx_noclose
        ld      c,(ix+FCB_EX)
        ld      b,(ix+FCB_S2)
        push    bc
        ld      a,c
        inc     a
        and     EXT_BITS
        ld      (ix+FCB_EX),a
        jr      nz,nx_open
        inc     (ix+FCB_S2)             ; EX wrapped: the next module
nx_open:
        call    open_extent
        jr      nc,nx_ready
        ld      a,(rwmode)
        or      a                       ; RW_READ?
        ld      a,ERR_NO_DATA
        jr      z,nx_restore
        call    new_extent
        jr      c,nx_restore
nx_ready:
        pop     bc
        ld      (ix+FCB_CR),0
        ret
nx_restore:
        pop     bc
        ld      (ix+FCB_EX),c
        ld      (ix+FCB_S2),b
        jp      retfail
nx_noclose:
        ld      a,ERR_NO_DATA
        jp      retfail

; a new extent for writing, only if a block is free for it.  Carry and
; A = ERR_DISK_FULL with the disk full, A = ERR_DIR_FULL with the directory
; full.
new_extent:
        call    find_free
        ld      a,ERR_DISK_FULL
        ret     c
        call    make_extent
        ld      a,ERR_DIR_FULL
        ret

; A = RW_READ or RW_WRITE: the FCB at its sequential record, CR < FULL_RC
seq_position:
        ld      b,a
        ld      a,(ix+FCB_CR)
        cp      FULL_RC
        ret     c
        ld      a,b
        jr      next_extent

; A = RW_READ or RW_WRITE: move the FCB to its random record R0-R2.
; Errors: ERR_PAST_END, ERR_CLOSE, ERR_NO_EXTENT (reading), ERR_NO_DIR or
; ERR_DISK_FULL (writing).
rand_position:
        ld      (rwmode),a
        ld      a,(ix+FCB_R2)
        or      a
        ld      a,ERR_PAST_END
        jp      nz,retfail
        ld      a,(ix+FCB_R0)
        rla
        ld      a,(ix+FCB_R1)
        rla
        and     EXT_BITS
        ld      c,a                     ; extent: record bits 7-11
        ld      a,(ix+FCB_R1)
        rrca
        rrca
        rrca
        rrca
        and     MODULE_BITS
        ld      b,a                     ; module: record bits 12-15
        ld      a,(ix+FCB_EX)
        cp      c
        jr      nz,rp_switch
        ld      a,(ix+FCB_S2)
        and     S2_COUNT
        cp      b
        jr      z,rp_record
rp_switch:
        push    bc
        call    close_extent
        pop     bc
        ld      a,ERR_CLOSE
        jp      c,retfail
        ld      (ix+FCB_EX),c
        ld      (ix+FCB_S2),b
        call    open_extent
        jr      nc,rp_record
        ld      a,(rwmode)
        or      a                       ; RW_READ?
        ld      a,ERR_NO_EXTENT
        jr      z,rp_fail
        call    new_extent
        jr      nc,rp_record
        cp      ERR_DISK_FULL
        jr      z,rp_fail
        ld      a,ERR_NO_DIR
rp_fail:
        ld      (ix+FCB_S2),S2_NONE     ; no extent open: the next call looks again
        jp      retfail
rp_record:
        ld      a,(ix+FCB_R0)
        and     CR_BITS
        ld      (ix+FCB_CR),a
        ret

; IY -> FCB or entry, A = records in its extent -> A:HL = records up to there
extent_records:
        ld      e,a
        ld      d,0
        ld      a,(iy+FCB_S2)
        and     MODULE_BITS
        rlca
        rlca
        rlca
        rlca
        ld      h,a
        ld      a,(iy+FCB_EX)
        and     EXT_BITS
        rra
        ld      l,0
        rr      l
        or      h
        ld      h,a
        add     hl,de
        ld      a,0
        adc     a,a
        ret

; ---------------------------------------------------------------- file functions

DR_BITS         .equ    0x1F            ; FCB DR: 0 default, 1-16 A: to P:

; DR of the FCB at IX selects the drive for this call (0: the default);
; byte 0 holds the user number until the call returns
fcb_select:
        ld      a,(ix+FCB_DR)
        ld      (fcbdr),a
        ld      hl,resel
        ld      (hl),1
        cp      '?'
        jp      z,select_default
        ld      a,(user)
        ld      (ix+FCB_DR),a
        ld      a,(fcbdr)
        and     DR_BITS
        dec     a
        jp      p,select_drive
        jp      select_default

; 15  open extent EX of the file the FCB names.  S2 is the BDOS's: it is
; set to 0 first, as programs hand over FCBs with anything in it.
open_file:
        call    fcb_select
        ld      (ix+FCB_S2),0
        jp      open_extent

; 16  write the FCB's extent back to the directory
close_file:
        call    fcb_select
        jp      close_extent

; 17  the first entry that matches the FCB ('?' anywhere), copied to DMA;
; DR = '?' matches every entry of the drive, free ones too
search_first:
        ld      (srchfcb),ix
        call    fcb_select
        ld      a,(ix+FCB_DR)
        cp      '?'
        jr      z,sf_search
        ld      (ix+FCB_S2),0
sf_search:
        ld      a,SEARCH_EXTENT
        call    dir_search
        jr      search_result

; 18  the next entry that matches the FCB function 17 was given
search_next:
        ld      ix,(srchfcb)
        ld      (info),ix
        call    fcb_select
        call    dir_search_on
        ; falls through to search_result
search_result:
        ret     c
        ld      hl,(dirbuf)
        ld      de,(dma)
        ld      bc,RECORD_SIZE
        ldir
        ret

; 19  delete every entry of every file the FCB matches
delete_file:
        ld      hl,each_delete
        jr      for_each_entry

; 20  record CR to DMA, then the next one
read_seq:
        call    fcb_select
        xor     a                       ; RW_READ
        call    seq_position
        call    read_record
        inc     (ix+FCB_CR)
        ret

; 21  DMA to record CR, then the next one
write_seq:
        call    fcb_select
        call    check_file_write
        ld      a,RW_WRITE
        call    seq_position
        call    write_record
        inc     (ix+FCB_CR)
        ret

; 22  a new, empty directory entry for extent EX of the FCB's file, S2 set
; to 0 first as for function 15
make_file:
        call    fcb_select
        ld      (ix+FCB_S2),0
        jp      make_extent

; 23  every entry of the file the FCB names gets the name at FCB+16
rename_file:
        ld      hl,each_rename
        jr      for_each_entry

; 30  the attribute bits of the FCB's name and type into the file's entries
set_attributes:
        ld      hl,each_setattr
        jr      for_each_entry

; 33  record R0-R1 to DMA; CR and EX follow it
read_random:
        call    fcb_select
        xor     a                       ; RW_READ
        call    rand_position
        jp      read_record

; 40  as 34, but a block the write allocates is zero-filled first
write_random_zero:
        ld      a,1
        ld      (zeronew),a
        ; falls through to write_random
; 34  DMA to record R0-R1
write_random:
        call    fcb_select
        call    check_file_write
        ld      a,RW_WRITE
        call    rand_position
        jp      write_record

; 35  R0-R2 = the file's size in records (one past the last one written)
file_size:
        xor     a
        ld      (ix+FCB_R0),a
        ld      (ix+FCB_R1),a
        ld      (ix+FCB_R2),a
        ld      hl,each_size
        ; falls through to for_each_entry
; HL = routine to run on every directory entry of the file (all extents),
; with HL -> the entry.  Result 0, or 0FFh if there is none.
for_each_entry:
        ld      (each_routine),hl
        call    fcb_select
        ld      a,SEARCH_NAME
        call    dir_search
        ret     c
fe_entry:
        call    fe_call
        call    dir_search_on
        jr      nc,fe_entry
        xor     a
        jp      ret_a
fe_call:
        push    hl
        ld      hl,(each_routine)
        ex      (sp),hl
        ret

; HL -> entry: free it and its blocks
each_delete:
        call    check_file_rw
        ld      (hl),DIR_FREE
        push    hl
        ld      c,0
        call    mark_blocks
        pop     hl
        jp      dir_write

; HL -> entry: the new name from FCB+16 (its drive byte skipped)
each_rename:
        call    check_file_rw
        ld      bc,FCB_NEWNAME + FCB_NAME
        jr      each_copyname
; HL -> entry: name and type, attribute bits and all, from the FCB
each_setattr:
        ld      bc,FCB_NAME
        ; falls through to each_copyname
; copy name and type from the FCB at offset BC into the entry at HL
each_copyname:
        inc     hl
        ex      de,hl
        push    ix
        pop     hl
        add     hl,bc
        ld      bc,FILENAME_LEN
        ldir
        jp      dir_write

; HL -> entry: R0-R2 raised to the records up to its end
each_size:
        push    hl
        pop     iy
        ld      a,(iy+DIR_RC)
        call    extent_records
        ld      c,a
        ld      a,l
        sub     (ix+FCB_R0)
        ld      a,h
        sbc     a,(ix+FCB_R1)
        ld      a,c
        sbc     a,(ix+FCB_R2)
        ret     c
        ld      a,c
        ; falls through to store_random
store_random:
        ld      (ix+FCB_R0),l
        ld      (ix+FCB_R1),h
        ld      (ix+FCB_R2),a
        ret

; 36  R0-R2 = the record CR of the FCB's extent as a random record number
set_random:
        push    ix
        pop     iy
        ld      a,(ix+FCB_CR)
        call    extent_records
        jr      store_random

; ---------------------------------------------------------------- variables

caller_sp: .word 0                      ; the caller's SP, back on the way out
retval:   .word 0                       ; the result: A = low byte, B = high
info:     .word 0                       ; DE as the caller passed it (the FCB)
srchfcb:  .word 0                       ; FCB of function 17, which 18 goes on with
each_routine: .word 0                   ; what for_each_entry runs on each entry
dcnt:     .word 0                       ; index of the directory entry last read
dma:      .word DEFAULT_DMA             ; the caller's record buffer
loginvec: .word 0                       ; a bit per drive logged in since a reset
rovec:    .word 0                       ; a bit per R/O drive; must follow loginvec
fcbdr:    .byte 0                       ; the FCB's DR, put back on the way out
resel:    .byte 0                       ; 1: DR holds the user number until then
zeronew:  .byte 0                       ; 1: zero-fill new blocks (function 40)

curdsk:   .byte 0                       ; the current drive, 0 = A:
seldrv:   .byte NO_DRIVE                ; drive the tables below describe
user:     .byte 0                       ; the current user number
srchn:    .byte 0                       ; bytes dir_search compares (SEARCH_*)
ckstore:  .byte 0                       ; 1 while logging in: store checksums
blkofs:   .byte 0                       ; record within its block (map_slot)
rwmode:   .byte 0                       ; RW_READ or RW_WRITE
column:   .byte 0                       ; console column, for TAB and the editor
startcol: .byte 0                       ; column the line being read began at
kbchar:   .byte 0                       ; key taken by the break check, or 0
listcp:   .byte 0                       ; 1: console output echoed to the printer
quiet:    .byte 0                       ; not 0: output only moves the column

; from the selected drive's DPH (the last four in DPH order)
xlt:      .word 0                       ; sector translate table, 0 none
dirbuf:   .word 0                       ; the 128-byte directory buffer
dpbaddr:  .word 0                       ; the DPB itself (function 31)
csv:      .word 0                       ; directory checksums, CKS bytes
alv:      .word 0                       ; a bit per block in use, DSM / 8 + 1 bytes
; copy of its DPB, DPB_SIZE bytes
dpb:
spt:      .word 0                       ; records per track
bsh:      .byte 0                       ; block shift: block = 128 << BSH bytes
blm:      .byte 0                       ; block mask: records per block - 1
exm:      .byte 0                       ; extent mask: 16K extents per entry - 1
dsm:      .word 0                       ; highest block number
drm:      .word 0                       ; highest directory entry number
al0:      .byte 0                       ; the directory's own blocks, as ALV bits
al1:      .byte 0
cks:      .word 0                       ; directory records checked for a change
off:      .word 0                       ; reserved tracks before the directory

          .space 96                     ; the deepest call seen uses about 30
stacktop:
