; STAT: free space, file sizes and attributes, drive characteristics,
; user areas and device assignments.
;
;   STAT                      free space of every logged-in drive
;   STAT d:                   free space of d (logging it in)
;   STAT [d:]afn [$S]         the matching files, sorted, then the free space
;   STAT [d:]afn $R/O|$R/W|$SYS|$DIR   set or clear an attribute
;   STAT d:=R/O               drive d read-only until the next warm start
;   STAT DSK: | d:DSK:        drive characteristics
;   STAT USR: | d:USR:        current user, users owning files on the drive
;   STAT VAL:                 what STAT accepts
;   STAT DEV:                 the IOBYTE's device assignments
;   STAT CON:=CRT:[, ...]     change them
;
; Design.  STAT reads the raw command tail itself (the CCP's FCBs lose the
; `=` and `$` parts) and talks to the system only through documented BDOS
; calls, so it runs on any CP/M 2.2: every figure comes from the disk
; parameter block and the allocation vector the BDOS hands out for the
; selected drive (functions 31 and 27), never from a format typed in here.
; A DPB can describe anything from 1K to 16K blocks and up to 65536 of them,
; so sizes are 24-bit numbers (C:HL) throughout: a drive's record capacity
; passes 65535 long before its block numbers run out.
;
; The directory is read with a search for DR = '?', which returns every
; entry of the drive whatever its user, extent or module; STAT matches the
; user and the name itself, and makes no other disk call between search
; first and search next.  Each file gets one row in a table built above
; the program, and a table of pointers to the rows is kept in name order as
; files are found (binary search, then a short move of pointers), so the
; list comes out sorted without a second pass.
;
; Output: every line starts with CR LF, and one more CR LF follows the last
; line.  STAT ends with RET to the command processor, not with a warm boot:
; the CCP resets the disk system after a warm boot, which would undo
; `STAT d:=R/O` at once.  The drive that was current at the start is
; selected again before it returns.

        .include "cpm.inc"

; One row of the file table.
FE_NAME         .equ    0               ; 11 name bytes as in the directory,
                                        ; attribute bits of the first entry
FE_RECS         .equ    11              ; 24 bits: records in all entries
FE_BLOCKS       .equ    14              ; 16 bits: blocks allocated
FE_EXTS         .equ    16              ; 16 bits: directory entries
FE_SIZE         .equ    18              ; 24 bits: virtual size (function 35)
FE_LEN          .equ    21
FE_T1           .equ    FE_NAME + 8     ; T1': read-only
FE_T2           .equ    FE_NAME + 9     ; T2': system file

MAX_FILES       .equ    512             ; the limit 2.2 users know
MAX_OPS         .equ    8               ; attribute indicators in one command
DRIVES          .equ    16
LINE_MAX        .equ    127             ; longest command tail
CCP_BELOW_BDOS  .equ    0x0806          ; CCP base = BDOS entry - this
EXT_SHIFT       .equ    7               ; a logical extent is 2^7 records
LOW5            .equ    0x1F            ; extent bits kept in DIR_EX
MAX_USER        .equ    15

; IOBYTE: four 2-bit fields, CON: in bits 0-1 up to LST: in bits 6-7.
DEV_NAME_LEN    .equ    4               ; "CON:"
DEV_ROW_LEN     .equ    5 * DEV_NAME_LEN ; logical name, then values 0-3
DEV_FIELDS      .equ    4
DEV_FIELD_MASK  .equ    0x03

; ---------------------------------------------------------------------------
; Start: own stack, the command line copied and upper-cased, then the form.

start:
        ld      (ccp_sp),sp
        ld      sp,stack_top
        ld      c,F_CURDISK
        call    BDOS
        ld      (orig_drive),a
        ld      (cur_drive),a
        ld      e,0xFF
        ld      c,F_USER
        call    BDOS
        ld      (cur_user),a
        ld      de,dirbuf
        ld      c,F_SETDMA
        call    BDOS
        call    copy_tail

        ld      hl,line
        call    skip_blanks
        ld      a,(hl)
        or      a
        jp      z,stat_all_free
        call    drive_prefix
        jr      nz,no_drive
        call    select_drive
        call    skip_blanks
        ld      a,(hl)
        or      a
        jp      z,stat_drive_free
        cp      '='
        jp      z,stat_set_ro
        ld      de,w_dsk
        call    match_word
        jp      z,stat_drive_dsk
        ld      de,w_usr
        call    match_word
        jp      z,stat_usr
        jp      stat_files
no_drive:
        ld      de,w_dsk
        call    match_word
        jp      z,stat_all_dsk
        ld      de,w_usr
        call    match_word
        jp      z,stat_usr
        ld      de,w_val
        call    match_word
        jp      z,stat_val
        ld      de,w_dev
        call    match_word
        jp      z,stat_dev
        call    device_word
        jp      z,stat_assign
        jp      stat_files

; The end of every form: the closing CR LF, the first drive again, back to
; the CCP on its own stack.
finish:
        ld      a,(printed)
        or      a
        call    nz,pcrlf
        ld      a,(orig_drive)
        ld      e,a
        ld      c,F_SELECT
        call    BDOS
        ld      sp,(ccp_sp)
        ret

; DE = message: on a line of its own, then finish.
fail:
        push    de
        call    newline
        pop     de
        call    ptext
        jr      finish

bad_delimiter:
        ld      de,m_bad_delim
        jr      fail
invalid_assignment:
        ld      de,m_invalid_assign
        jr      fail
invalid_indicator:
        ld      de,m_invalid_ind
        jr      fail
not_found:
        ld      de,m_not_found
        jr      fail
too_many:
        ld      de,m_too_many
        jr      fail

; Nothing but blanks may follow a keyword form.
expect_end:
        call    skip_blanks
        ld      a,(hl)
        or      a
        ret     z
        jr      bad_delimiter

; ---------------------------------------------------------------------------
; STAT and STAT d: : free space.

stat_all_free:
        ld      c,F_ROVEC
        call    BDOS
        ld      (ro_vector),hl
        ld      hl,drive_free_line
        call    each_drive
        jp      finish

; "A: R/W, Space: 241k" for the current drive.
drive_free_line:
        call    load_dpb
        call    newline
        call    pdrive
        ld      hl,(ro_vector)
        ld      a,(cur_drive)
        call    drive_bit
        ld      de,m_rw_space
        jr      z,dfl_rw
        ld      de,m_ro_space
dfl_rw:
        call    ptext
        jr      pfree_k

stat_drive_free:
        call    load_dpb
        call    print_remaining
        jp      finish

; "Bytes Remaining On A: 208k" for the current drive.
print_remaining:
        call    newline
        ld      de,m_remaining
        call    ptext
        call    pdrive
        ld      a,' '
        call    pchar
        ; falls through to pfree_k
; "208k": the free space on the current drive (load_dpb done).
pfree_k:
        call    count_free
        call    blocks_to_k
        ld      d,0
        call    pnum_w
        ld      a,'k'
        jp      pchar

; -> C:HL = zero bits of the allocation vector for blocks 0 ... DSM (bit 7
; of the first byte is block 0; the bits past DSM in the last byte are not
; looked at).
count_free:
        ld      c,F_GETALV
        call    BDOS
        ex      de,hl                   ; DE = next byte of the vector
        xor     a
        ld      (free_blocks),a
        ld      (free_blocks+1),a
        ld      (free_blocks+2),a
        ld      hl,(dpb+DPB_DSM)        ; blocks left after the one at hand
cf_byte:
        ld      a,(de)
        inc     de
        ld      c,a
        ld      b,8
cf_bit:
        rl      c
        jr      c,cf_used
        push    hl
        ld      hl,free_blocks
        call    inc24
        pop     hl
cf_used:
        ld      a,h
        or      l
        jr      z,cf_done
        dec     hl
        djnz    cf_bit
        jr      cf_byte
cf_done:
        ld      hl,free_blocks
        jp      load24

; ---------------------------------------------------------------------------
; STAT d:=R/O

stat_set_ro:
        inc     hl
        call    skip_blanks
        ld      de,w_ro
        call    match_word
        jr      nz,sro_invalid
        call    skip_blanks
        ld      a,(hl)
        or      a
        jr      nz,sro_invalid
        ld      c,F_WRPROT
        call    BDOS
        jp      finish
sro_invalid:
        ld      de,m_invalid_disk
        jp      fail

; ---------------------------------------------------------------------------
; STAT DSK: and STAT d:DSK:

stat_all_dsk:
        call    expect_end
        ld      hl,next_disk_block
        call    each_drive
        jp      finish

; An empty line between one drive's block and the next: nothing else is
; printed before the first.
next_disk_block:
        ld      a,(printed)
        or      a
        call    nz,pcrlf
        jr      disk_block

stat_drive_dsk:
        call    expect_end
        call    disk_block
        jp      finish

; The characteristics of the current drive, every figure from its DPB.
disk_block:
        call    load_dpb
        call    newline
        ld      b,4
db_indent:
        ld      a,' '
        call    pchar
        djnz    db_indent
        call    pdrive
        ld      de,m_drive_chars
        call    ptext

        call    drive_blocks            ; (DSM + 1) blocks of (BLM + 1) records
        call    blocks_to_records
        push    bc
        push    hl
        ld      de,m_record_cap
        call    dsk_line
        pop     hl
        pop     bc
        call    records_to_k
        ld      de,m_kbyte_cap
        call    dsk_line

        ld      hl,(dpb+DPB_DRM)
        call    plus_one
        ld      de,m_dir_entries
        call    dsk_line

        ld      hl,(dpb+DPB_CKS)        ; four entries per check byte; bit 15
        res     7,h                     ; is a flag on later systems
        ld      c,0
        add     hl,hl
        rl      c
        add     hl,hl
        rl      c
        ld      de,m_checked
        call    dsk_line

        ld      a,(dpb+DPB_EXM)
        ld      l,a
        ld      h,0
        call    plus_one
        ld      b,EXT_SHIFT
db_ext:
        add     hl,hl
        rl      c
        djnz    db_ext
        ld      de,m_rec_extent
        call    dsk_line

        ld      a,(dpb+DPB_BLM)
        ld      l,a
        ld      h,0
        call    plus_one
        ld      de,m_rec_block
        call    dsk_line

        ld      hl,(dpb+DPB_SPT)
        ld      c,0
        ld      de,m_sec_track
        call    dsk_line

        ld      hl,(dpb+DPB_OFF)
        ld      c,0
        ld      de,m_reserved
        ; falls through to dsk_line

; C:HL right-aligned in five columns, then the label at DE.
dsk_line:
        push    de
        call    newline
        ld      d,5
        call    pnum_w
        pop     de
        jp      ptext

; -> C:HL = DSM + 1, the number of blocks (65536 needs the 17th bit).
drive_blocks:
        ld      hl,(dpb+DPB_DSM)
        ; falls through to plus_one
; C:HL = HL + 1
plus_one:
        ld      c,0
        inc     hl
        ld      a,h
        or      l
        ret     nz
        inc     c
        ret

; C:HL blocks -> C:HL kilobytes
blocks_to_k:
        call    blocks_to_records
        ; falls through to records_to_k
; C:HL records -> C:HL kilobytes (eight records to the K)
records_to_k:
        ld      b,3
rtk_shift:
        srl     c
        rr      h
        rr      l
        djnz    rtk_shift
        ret

; C:HL blocks -> C:HL records: a block holds 2^BSH records.
blocks_to_records:
        ld      a,(dpb+DPB_BSH)
        or      a
        ret     z
        ld      b,a
btr_shift:
        add     hl,hl
        rl      c
        djnz    btr_shift
        ret

; ---------------------------------------------------------------------------
; STAT USR: and STAT d:USR:

stat_usr:
        call    expect_end
        ld      hl,active
        ld      b,MAX_USER + 1
su_clear:
        ld      (hl),0
        inc     hl
        djnz    su_clear
        ld      de,fcb_any
        ld      c,F_FIRST
su_search:
        call    BDOS
        cp      0xFF
        jr      z,su_show
        call    entry_address
        ld      a,(hl)                  ; the entry's user; E5h when free
        cp      MAX_USER + 1
        jr      nc,su_next
        ld      e,a
        ld      d,0
        ld      hl,active
        add     hl,de
        ld      (hl),1
su_next:
        ld      de,fcb_any
        ld      c,F_NEXT
        jr      su_search
su_show:
        call    newline
        ld      de,m_active_user
        call    ptext
        ld      a,(cur_user)
        call    pbyte
        call    newline
        ld      de,m_active_files
        call    ptext
        ld      hl,active
        ld      b,0                     ; user number
su_user:
        ld      a,(hl)
        or      a
        jr      z,su_skip
        ld      a,' '
        call    pchar
        ld      a,b
        push    bc
        push    hl
        call    pbyte
        pop     hl
        pop     bc
su_skip:
        inc     hl
        inc     b
        ld      a,b
        cp      MAX_USER + 1
        jr      nz,su_user
        jp      finish

; A = directory index 0-3 from a search -> HL = the entry in dirbuf
entry_address:
        rrca
        rrca
        rrca                            ; times DIR_ENTRY_SIZE
        ld      e,a
        ld      d,0
        ld      hl,dirbuf
        add     hl,de
        ret

; ---------------------------------------------------------------------------
; STAT VAL:, STAT DEV: and STAT log:=phy:

stat_val:
        call    expect_end
        ld      de,val_text
sv_line:
        ld      a,(de)
        or      a
        jr      z,sv_devices
        push    de
        call    newline
        pop     de
        call    ptext
        inc     de                      ; past the 0
        jr      sv_line
sv_devices:                             ; "CON: = TTY:  CRT:  BAT:  UC1:"
        ld      hl,devices
        ld      b,DEV_FIELDS
sv_row:
        push    bc
        call    newline
        call    pdevice
        ld      de,m_equals
        call    ptext
        ld      b,DEV_FIELDS
sv_name:
        call    pdevice
        dec     b
        jr      z,sv_row_end
        ld      de,m_two_blanks
        call    ptext
        jr      sv_name
sv_row_end:
        pop     bc
        djnz    sv_row
        jp      finish

stat_dev:                               ; "CON: = CRT:", one line per field
        call    expect_end
        ld      c,F_GETIOB
        call    BDOS
        ld      (iobyte),a
        ld      hl,devices
        ld      b,DEV_FIELDS
sd_row:
        push    bc
        push    hl
        call    newline
        call    pdevice                 ; the logical device
        ld      de,m_equals
        call    ptext
        ld      a,(iobyte)
        and     DEV_FIELD_MASK
        add     a,a
        add     a,a                     ; times DEV_NAME_LEN
        ld      e,a
        ld      d,0
        add     hl,de
        call    pdevice                 ; the physical one its field selects
        ld      a,(iobyte)              ; the next field down
        rrca
        rrca
        ld      (iobyte),a
        pop     hl
        ld      de,DEV_ROW_LEN
        add     hl,de
        pop     bc
        djnz    sd_row
        jp      finish

; HL at "log:=phy:[, log:=phy:]...".  Every pair is checked before the
; IOBYTE changes, so an error leaves it as it was.
stat_assign:
        push    hl
        ld      c,F_GETIOB
        call    BDOS
        ld      (iobyte),a
        pop     hl
sa_pair:
        call    skip_blanks
        ld      de,devices
        ld      c,0                     ; field: 0 CON: ... 3 LST:
sa_logical:
        call    match_device
        jr      z,sa_have_logical
        ex      de,hl
        push    bc
        ld      bc,DEV_ROW_LEN
        add     hl,bc
        pop     bc
        ex      de,hl
        inc     c
        ld      a,c
        cp      DEV_FIELDS
        jr      nz,sa_logical
        jp      invalid_assignment
sa_have_logical:
        ld      a,c
        ld      (sa_field),a
        call    skip_blanks
        ld      a,(hl)
        or      a
        jp      z,invalid_assignment
        cp      '='
        jp      nz,bad_delimiter
        inc     hl
        call    skip_blanks
        ex      de,hl                   ; the physical names of this row
        ld      bc,DEV_NAME_LEN
        add     hl,bc
        ex      de,hl
        ld      c,0                     ; field value
sa_physical:
        call    match_device
        jr      z,sa_have_physical
        inc     de
        inc     de
        inc     de
        inc     de
        inc     c
        ld      a,c
        cp      DEV_FIELDS
        jr      nz,sa_physical
        jp      invalid_assignment
sa_have_physical:                       ; field sa_field := C
        ld      a,(sa_field)
        ld      b,a
        inc     b
        ld      d,DEV_FIELD_MASK
        ld      a,c
        jr      sa_shift_test
sa_shift:
        add     a,a
        add     a,a
        sla     d
        sla     d
sa_shift_test:
        djnz    sa_shift
        ld      e,a                     ; the new value in place
        ld      a,d
        cpl
        ld      d,a
        ld      a,(iobyte)
        and     d
        or      e
        ld      (iobyte),a
        call    skip_blanks
        ld      a,(hl)
        or      a
        jr      z,sa_apply
        cp      ','
        jp      nz,bad_delimiter
        inc     hl
        jr      sa_pair
sa_apply:
        ld      a,(iobyte)
        ld      e,a
        ld      c,F_SETIOB
        call    BDOS
        jp      finish

; Does the text at HL start with the four-character device name at DE?
; Z and HL past it if so.  Keeps BC and DE.
match_device:
        push    bc
        push    de
        push    hl
        ld      b,DEV_NAME_LEN
md_loop:
        ld      a,(de)
        cp      (hl)
        jr      nz,md_no
        inc     de
        inc     hl
        djnz    md_loop
        pop     af                      ; drop the old HL, keep the new
        pop     de
        pop     bc
        cp      a                       ; Z
        ret
md_no:
        pop     hl
        pop     de
        pop     bc
        ret

; HL -> four characters of a device name, printed; HL past them.
pdevice:
        push    bc
        ld      b,DEV_NAME_LEN
pd_loop:
        ld      a,(hl)
        call    pchar
        inc     hl
        djnz    pd_loop
        pop     bc
        ret

; ---------------------------------------------------------------------------
; STAT [d:]afn [$S | $R/O $R/W $SYS $DIR ...]

stat_files:
        call    parse_afn
        call    parse_indicators
        call    load_dpb
        call    collect_files
        ld      hl,(nfiles)
        ld      a,h
        or      l
        jp      z,not_found
        ld      a,(nops)
        or      a
        jp      nz,set_attributes
        call    list_files
        call    print_remaining
        jp      finish

; HL at a file name: `pattern` gets its 8 + 3 characters, '*' filling the
; rest of a part with '?'; HL past the name.
parse_afn:
        ld      de,pattern
        ld      b,NAME_LEN
        call    name_part
        ld      a,(hl)
        cp      '.'
        ld      b,TYPE_LEN
        jr      nz,name_fill_blanks
        inc     hl
        ; falls through to name_part

; B characters of the pattern at DE from the text at HL, up to a delimiter;
; characters past the field are dropped.
name_part:
        ld      a,(hl)
        call    is_delimiter
        jr      z,name_fill_blanks
        inc     hl
        cp      '*'
        jr      z,np_star
        inc     b
        dec     b
        jr      z,name_part
        ld      (de),a
        inc     de
        dec     b
        jr      name_part
np_star:
        ld      c,'?'
        call    name_fill
        jr      name_part
name_fill_blanks:
        ld      c,' '
        ; falls through to name_fill
; B more bytes of C at DE
name_fill:
        inc     b
        dec     b
        ret     z
        ld      a,c
nf_loop:
        ld      (de),a
        inc     de
        djnz    nf_loop
        ret

; Z when A ends a file name.
is_delimiter:
        or      a
        ret     z
        push    hl
        push    bc
        ld      hl,delimiters
        ld      b,delimiters_end - delimiters
id_loop:
        cp      (hl)
        jr      z,id_done
        inc     hl
        djnz    id_loop
        or      a                       ; NZ (A is not 0 here)
id_done:
        pop     bc
        pop     hl
        ret

; The $ words after the name: $S sets show_size, the attribute words are
; kept in order in `ops`.
parse_indicators:
        call    skip_blanks
        ld      a,(hl)
        or      a
        ret     z
        cp      '$'
        jp      nz,bad_delimiter
        inc     hl
        ld      de,indicators
pi_word:
        ld      a,(de)
        or      a
        jp      z,invalid_indicator
        call    match_word              ; DE ends past the word's 0 either way
        jr      z,pi_found
        inc     de
        inc     de
        jr      pi_word
pi_found:
        ld      a,(hl)                  ; the word must end here
        or      a
        jr      z,pi_take
        cp      ' '
        jr      z,pi_take
        cp      TAB
        jr      z,pi_take
        cp      '$'
        jp      nz,invalid_indicator
pi_take:
        ex      de,hl                   ; HL at the operation, DE = text
        ld      a,(hl)
        inc     hl
        ld      h,(hl)
        ld      l,a
        ld      a,h
        or      l
        jr      nz,pi_op
        ld      a,1                     ; $S
        ld      (show_size),a
        ex      de,hl
        jr      parse_indicators
pi_op:
        push    de
        ex      de,hl                   ; DE = operation
        ld      a,(nops)
        cp      MAX_OPS
        jp      nc,invalid_indicator
        ld      l,a
        ld      h,0
        add     hl,hl
        ld      bc,ops
        add     hl,bc
        ld      (hl),e
        inc     hl
        ld      (hl),d
        inc     a
        ld      (nops),a
        pop     hl
        jr      parse_indicators

; Every directory entry of the current user whose name matches `pattern`
; goes into its file's row.
collect_files:
        ld      hl,0
        ld      (nfiles),hl
        ld      hl,table
        ld      (next_row),hl
        ld      de,fcb_any
        ld      c,F_FIRST
cf_search:
        call    BDOS
        cp      0xFF
        ret     z
        call    entry_address
        push    hl
        pop     ix
        call    take_entry
        ld      de,fcb_any
        ld      c,F_NEXT
        jr      cf_search

; IX = directory entry: if it is one of ours, add it to its file's row.
take_entry:
        ld      a,(cur_user)
        cp      (ix+DIR_USER)
        ret     nz
        push    ix
        pop     hl
        inc     hl                      ; the name, without attribute bits
        ld      de,key
        ld      b,FILENAME_LEN
te_key:
        ld      a,(hl)
        and     ~ATTR_BIT & 0xFF
        ld      (de),a
        inc     hl
        inc     de
        djnz    te_key
        ld      hl,key
        ld      de,pattern
        ld      b,FILENAME_LEN
te_match:
        ld      a,(de)
        cp      '?'
        jr      z,te_same
        cp      (hl)
        ret     nz                      ; another name
te_same:
        inc     hl
        inc     de
        djnz    te_match

        call    find_file
        call    nz,new_file
        push    hl
        pop     iy

        ; records: (EX AND EXM) full extents, then RC in the last one
        ld      a,(dpb+DPB_EXM)
        and     (ix+DIR_EX)
        ld      h,a
        ld      l,0
        srl     h
        rr      l                       ; times 2^EXT_SHIFT
        ld      e,(ix+DIR_RC)
        ld      d,0
        add     hl,de
        ld      a,(iy+FE_RECS)
        add     a,l
        ld      (iy+FE_RECS),a
        ld      a,(iy+FE_RECS+1)
        adc     a,h
        ld      (iy+FE_RECS+1),a
        ld      a,(iy+FE_RECS+2)
        adc     a,0
        ld      (iy+FE_RECS+2),a

        call    count_blocks
        ld      l,(iy+FE_BLOCKS)
        ld      h,(iy+FE_BLOCKS+1)
        add     hl,de
        ld      (iy+FE_BLOCKS),l
        ld      (iy+FE_BLOCKS+1),h

        ld      l,(iy+FE_EXTS)
        ld      h,(iy+FE_EXTS+1)
        inc     hl
        ld      (iy+FE_EXTS),l
        ld      (iy+FE_EXTS+1),h

        ; virtual size: (S2 * 32 + EX) * 128 + RC, the largest of the entries
        ld      l,(ix+DIR_S2)
        ld      h,0
        ld      b,5
te_module:
        add     hl,hl
        djnz    te_module
        ld      a,(ix+DIR_EX)
        and     LOW5
        ld      e,a
        ld      d,0
        add     hl,de
        ld      c,0
        ld      b,EXT_SHIFT
te_extent:
        add     hl,hl
        rl      c
        djnz    te_extent
        ld      e,(ix+DIR_RC)
        add     hl,de
        jr      nc,te_size
        inc     c
te_size:
        ld      a,c
        cp      (iy+FE_SIZE+2)
        ret     c
        jr      nz,te_bigger
        ld      a,h
        cp      (iy+FE_SIZE+1)
        ret     c
        jr      nz,te_bigger
        ld      a,l
        cp      (iy+FE_SIZE)
        ret     c
te_bigger:
        ld      (iy+FE_SIZE),l
        ld      (iy+FE_SIZE+1),h
        ld      (iy+FE_SIZE+2),c
        ret

; IX = directory entry -> DE = its non-zero block numbers: sixteen bytes
; on a drive of up to 256 blocks, eight words above that.
count_blocks:
        ld      de,0
        push    ix
        pop     hl
        ld      bc,DIR_AL
        add     hl,bc
        ld      a,(dpb+DPB_DSM+1)
        or      a
        jr      nz,cb_words
        ld      b,16
cb_byte:
        ld      a,(hl)
        inc     hl
        or      a
        jr      z,cb_byte_free
        inc     de
cb_byte_free:
        djnz    cb_byte
        ret
cb_words:
        ld      b,8
cb_word:
        ld      a,(hl)
        inc     hl
        or      (hl)
        inc     hl
        jr      z,cb_word_free
        inc     de
cb_word_free:
        djnz    cb_word
        ret

; Binary search of the name index for `key`.  Z and HL = the row if the
; file is there; NZ and `insert_at` = where it belongs if not.
find_file:
        ld      hl,0
        ld      (f_lo),hl
        ld      hl,(nfiles)
        ld      (f_hi),hl
ff_loop:
        ld      hl,(f_lo)
        ld      de,(f_hi)
        or      a
        sbc     hl,de
        jr      nc,ff_absent            ; lo >= hi
        add     hl,de
        add     hl,de
        srl     h
        rr      l                       ; (lo + hi) / 2
        ld      (f_mid),hl
        add     hl,hl
        ld      de,index
        add     hl,de
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        push    de
        call    compare_key
        pop     hl
        ret     z
        ld      hl,(f_mid)
        jr      c,ff_lower
        inc     hl
        ld      (f_lo),hl
        jr      ff_loop
ff_lower:
        ld      (f_hi),hl
        jr      ff_loop
ff_absent:
        ld      hl,(f_lo)
        ld      (insert_at),hl
        or      1                       ; NZ
        ret

; DE = row: Z if its name is `key`, C if `key` sorts before it.  The
; attribute bits of the row's name take no part.
compare_key:
        ld      hl,key
        ld      b,FILENAME_LEN
ck_loop:
        ld      a,(de)
        and     ~ATTR_BIT & 0xFF
        ld      c,a
        ld      a,(hl)
        cp      c
        ret     nz
        inc     hl
        inc     de
        djnz    ck_loop
        ret

; A new row for the file of the directory entry at IX, its pointer put in
; the index at `insert_at`.  -> HL = the row.
new_file:
        ld      hl,(nfiles)
        ld      de,MAX_FILES
        or      a
        sbc     hl,de
        jp      nc,too_many
        ld      hl,(next_row)           ; room below the CCP?
        ld      de,FE_LEN
        add     hl,de
        ex      de,hl
        ld      hl,(BDOS_VECTOR+1)
        ld      bc,CCP_BELOW_BDOS
        or      a
        sbc     hl,bc
        or      a
        sbc     hl,de
        jp      c,too_many
        ld      hl,(next_row)
        push    hl
        ld      b,FE_LEN
nf_clear:
        ld      (hl),0
        inc     hl
        djnz    nf_clear
        ld      (next_row),hl
        pop     de
        push    de
        push    ix
        pop     hl
        inc     hl
        ld      bc,FILENAME_LEN
        ldir                            ; the name with its attribute bits

        ld      hl,(nfiles)             ; move the pointers after the slot up
        ld      de,(insert_at)
        or      a
        sbc     hl,de
        jr      z,nf_slot
        add     hl,hl
        ld      b,h
        ld      c,l
        ld      hl,(nfiles)
        add     hl,hl
        ld      de,index - 1
        add     hl,de                   ; the last byte in use
        ld      d,h
        ld      e,l
        inc     de
        inc     de
        lddr
nf_slot:
        ld      hl,(insert_at)
        add     hl,hl
        ld      de,index
        add     hl,de
        pop     de
        ld      (hl),e
        inc     hl
        ld      (hl),d
        ld      hl,(nfiles)
        inc     hl
        ld      (nfiles),hl
        ex      de,hl
        ret

; The table, in name order, then nothing else.
list_files:
        call    newline
        ld      de,m_heading
        ld      a,(show_size)
        or      a
        jr      z,lf_heading
        ld      de,m_heading_size
lf_heading:
        call    ptext
        ld      hl,index
        ld      (next_index),hl
        ld      hl,(nfiles)
lf_row:
        push    hl
        call    next_file
        call    file_row
        pop     hl
        dec     hl
        ld      a,h
        or      l
        jr      nz,lf_row
        ret

; `row` := the next file of the index.
next_file:
        ld      hl,(next_index)
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        inc     hl
        ld      (next_index),hl
        ld      (row),de
        ret

; "  Size Recs  Bytes  Ext Acc" columns for `row`.
file_row:
        call    newline
        ld      a,(show_size)
        or      a
        jr      z,fr_recs
        ld      a,FE_SIZE
        call    row_field
        call    load24
        ld      d,6
        call    pnum_w
fr_recs:
        ld      a,FE_RECS
        call    row_field
        call    load24
        ld      d,5
        call    pnum_w
        ld      a,FE_BLOCKS
        call    row_field
        call    load16
        call    blocks_to_k
        ld      d,6
        call    pnum_w
        ld      a,'k'
        call    pchar
        ld      a,FE_EXTS
        call    row_field
        call    load16
        ld      d,5
        call    pnum_w
        ld      a,FE_T1
        call    row_field
        ld      de,m_acc_rw
        bit     7,(hl)
        jr      z,fr_acc
        ld      de,m_acc_ro
fr_acc:
        call    ptext
        ld      a,FE_T2
        call    row_field
        bit     7,(hl)
        jr      z,file_name
        ld      a,'('
        call    pchar
        call    file_name
        ld      a,')'
        jp      pchar

; "A:NAME.TYP" of `row`
file_name:
        call    pdrive
        ld      hl,(row)
        ; falls through to pname
; HL = 11 name bytes: the name and type without blanks, bit 7 masked
pname:
        ld      b,NAME_LEN
        call    pname_part
        ld      a,'.'
        call    pchar
        ld      b,TYPE_LEN
        ; falls through to pname_part
pname_part:
        ld      a,(hl)
        inc     hl
        and     ~ATTR_BIT & 0xFF
        cp      ' '
        call    nz,pchar
        djnz    pname_part
        ret

; A = offset -> HL = that field of `row`
row_field:
        ld      hl,(row)
        ld      e,a
        ld      d,0
        add     hl,de
        ret

; Each file in turn: the indicators applied to the name bytes, one call of
; function 30 (it changes every extent), one line per indicator.
set_attributes:
        ld      hl,index
        ld      (next_index),hl
sat_file:
        call    next_file
        ld      hl,fcb_attr
        ld      b,FCB_SIZE
sat_clear:
        ld      (hl),0
        inc     hl
        djnz    sat_clear
        ld      hl,(row)
        ld      de,fcb_attr + FCB_NAME
        ld      bc,FILENAME_LEN
        ldir
        ld      hl,ops
        ld      a,(nops)
        ld      b,a
sat_apply:
        push    hl
        call    load16                  ; HL = operation
        ld      e,(hl)                  ; the name byte it changes
        inc     hl
        ld      d,0
        push    hl
        ld      hl,fcb_attr + FCB_NAME
        add     hl,de
        ex      de,hl
        pop     hl
        ld      a,(de)
        and     (hl)                    ; the bits kept
        inc     hl
        or      (hl)                    ; the bit set
        ld      (de),a
        pop     hl
        inc     hl
        inc     hl
        djnz    sat_apply
        ld      de,fcb_attr
        ld      c,F_SETATTR
        call    BDOS
        ld      hl,ops
        ld      a,(nops)
        ld      b,a
sat_report:                             ; "A:NAME.TYP set to R/O"
        push    bc
        push    hl
        call    newline
        call    file_name
        ld      de,m_set_to
        call    ptext
        pop     hl
        push    hl
        call    load16
        ld      de,OP_WORD
        add     hl,de
        ex      de,hl
        call    ptext
        pop     hl
        inc     hl
        inc     hl
        pop     bc
        djnz    sat_report
        ld      hl,(nfiles)
        dec     hl
        ld      (nfiles),hl
        ld      a,h
        or      l
        jr      nz,sat_file
        jp      finish

; ---------------------------------------------------------------------------
; Drives

; HL at the text: "d:" with d from A to P?  Z, A = drive, HL past it.
drive_prefix:
        ld      a,(hl)
        sub     'A'
        ret     c                       ; NZ too (C and NZ after a borrow)
        cp      DRIVES
        jr      nc,dp_no
        ld      c,a
        inc     hl
        ld      a,(hl)
        dec     hl
        cp      ':'
        ret     nz
        inc     hl
        inc     hl
        ld      a,c
        ret
dp_no:
        or      a                       ; NZ: A is at least DRIVES
        ret

; A = drive: make it the current one (the BDOS logs it in).
select_drive:
        ld      (cur_drive),a
        push    hl
        ld      e,a
        ld      c,F_SELECT
        call    BDOS
        pop     hl
        ret

; Calls the routine at HL once for every logged-in drive, A to P, with that
; drive selected.
each_drive:
        ld      (each_routine),hl
        ld      c,F_LOGINVEC
        call    BDOS
        ld      (each_vector),hl
        xor     a
        ld      (each_number),a
ed_drive:
        ld      hl,(each_vector)
        srl     h
        rr      l
        ld      (each_vector),hl
        jr      nc,ed_next
        ld      a,(each_number)
        call    select_drive
        call    ed_call
ed_next:
        ld      a,(each_number)
        inc     a
        ld      (each_number),a
        cp      DRIVES
        jr      nz,ed_drive
        ret
ed_call:
        ld      hl,(each_routine)
        jp      (hl)

; HL = drive vector, A = drive: NZ if its bit is set.
drive_bit:
        or      a
        jr      z,dbit_test
        ld      b,a
dbit_shift:
        srl     h
        rr      l
        djnz    dbit_shift
dbit_test:
        bit     0,l
        ret

; The current drive's DPB, copied.
load_dpb:
        ld      c,F_GETDPB
        call    BDOS
        ld      de,dpb
        ld      bc,DPB_SIZE
        ldir
        ret

; "A:" for the current drive
pdrive:
        ld      a,(cur_drive)
        add     a,'A'
        call    pchar
        ld      a,':'
        jp      pchar

; ---------------------------------------------------------------------------
; Text

; The tail at 0x0080 into `line`, upper case, ended by 0.
copy_tail:
        ld      hl,CMD_TAIL
        ld      a,(hl)
        inc     hl
        ld      de,line
        cp      LINE_MAX + 1
        jr      c,ct_length
        ld      a,LINE_MAX
ct_length:
        or      a
        jr      z,ct_end
        ld      b,a
ct_char:
        ld      a,(hl)
        inc     hl
        cp      'a'
        jr      c,ct_store
        cp      'z' + 1
        jr      nc,ct_store
        sub     'a' - 'A'
ct_store:
        ld      (de),a
        inc     de
        djnz    ct_char
ct_end:
        xor     a
        ld      (de),a
        ret

skip_blanks:
        ld      a,(hl)
        cp      ' '
        jr      z,sb_next
        cp      TAB
        ret     nz
sb_next:
        inc     hl
        jr      skip_blanks

; Does the text at HL start with the 0-ended word at DE?  Z and HL past it
; if so, HL unchanged if not; DE ends past the word's 0 either way.
match_word:
        push    hl
mw_loop:
        ld      a,(de)
        inc     de
        or      a
        jr      z,mw_yes
        cp      (hl)
        inc     hl
        jr      z,mw_loop
mw_skip:                                ; the rest of the word
        ld      a,(de)
        inc     de
        or      a
        jr      nz,mw_skip
        inc     a                       ; NZ
        pop     hl
        ret
mw_yes:
        pop     af                      ; drop the old HL
        xor     a                       ; Z
        ret

; HL at two or more letters and a colon (a device, not a drive or a file)?
; Z if so; HL unchanged.
device_word:
        push    hl
        ld      b,0
dw_letter:
        ld      a,(hl)
        cp      'A'
        jr      c,dw_end
        cp      'Z' + 1
        jr      nc,dw_end
        inc     hl
        inc     b
        jr      dw_letter
dw_end:
        pop     hl
        cp      ':'
        ret     nz
        ld      a,b
        cp      2
        jr      c,dw_no
        cp      a                       ; Z
        ret
dw_no:
        or      1                       ; NZ
        ret

; Starts an output line: every line STAT prints begins with CR LF.
newline:
        ld      a,1
        ld      (printed),a
        jp      pcrlf

; DE = 0-ended text, printed; DE left at its 0.
ptext:
        ld      a,(de)
        or      a
        ret     z
        call    pchar
        inc     de
        jr      ptext

; A in decimal
pbyte:
        ld      l,a
        ld      h,0
        ld      c,h
        ld      d,h
        ; falls through to pnum_w

; C:HL in decimal, right-aligned in D columns (wider if it needs more).
pnum_w:
        ld      e,0                     ; digits
pn_digit:
        call    div10
        push    af
        inc     e
        ld      a,h
        or      l
        or      c
        jr      nz,pn_digit
        ld      a,d
        sub     e
        jr      c,pn_show
        jr      z,pn_show
        ld      b,a
pn_pad:
        ld      a,' '
        call    pchar
        djnz    pn_pad
pn_show:
        pop     af
        add     a,'0'
        call    pchar
        dec     e
        jr      nz,pn_show
        ret

; C:HL / 10 -> C:HL, remainder in A (uses B)
div10:
        xor     a
        ld      b,24
d10_bit:
        add     hl,hl
        rl      c
        rla
        cp      10
        jr      c,d10_next
        sub     10
        inc     l
d10_next:
        djnz    d10_bit
        ret

; HL -> 3 bytes, loaded into C:HL
load24:
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        inc     hl
        ld      c,(hl)
        ex      de,hl
        ret

; HL -> 2 bytes, loaded into C:HL
load16:
        ld      a,(hl)
        inc     hl
        ld      h,(hl)
        ld      l,a
        ld      c,0
        ret

; the 3 bytes at HL plus one (keeps BC, DE)
inc24:
        inc     (hl)
        ret     nz
        inc     hl
        inc     (hl)
        ret     nz
        inc     hl
        inc     (hl)
        ret

        .include "conio.inc"

; ---------------------------------------------------------------------------
; Constants

w_dsk:          .asciz  "DSK:"
w_usr:          .asciz  "USR:"
w_val:          .asciz  "VAL:"
w_dev:          .asciz  "DEV:"
w_ro:           .asciz  "R/O"

delimiters:     .ascii  " .$,=:;<>[]"
                .byte   TAB
delimiters_end:

; The $ words: the word, then its operation (0 for $S).  SYS comes before
; S, which is its first letter.
indicators:
                .asciz  "R/O"
                .word   op_ro
                .asciz  "R/W"
                .word   op_rw
                .asciz  "SYS"
                .word   op_sys
                .asciz  "DIR"
                .word   op_dir
                .asciz  "S"
                .word   0
                .byte   0

; An attribute operation: the name byte it changes, the bits kept, the bit
; set, and the word for the report.
OP_WORD         .equ    3
op_ro:          .byte   FE_T1, ~ATTR_BIT & 0xFF, ATTR_BIT
                .asciz  "R/O"
op_rw:          .byte   FE_T1, ~ATTR_BIT & 0xFF, 0
                .asciz  "R/W"
op_sys:         .byte   FE_T2, ~ATTR_BIT & 0xFF, ATTR_BIT
                .asciz  "SYS"
op_dir:         .byte   FE_T2, ~ATTR_BIT & 0xFF, 0
                .asciz  "DIR"

; Each logical device, then the physical device of field values 0-3.
devices:        .ascii  "CON:TTY:CRT:BAT:UC1:"
                .ascii  "RDR:TTY:PTR:UR1:UR2:"
                .ascii  "PUN:TTY:PTP:UP1:UP2:"
                .ascii  "LST:TTY:CRT:LPT:UL1:"

; Every entry of the drive, used or free, whatever its user.
fcb_any:        .ascii  "?????????????"
                .space  FCB_SIZE - FCB_S1

m_rw_space:     .asciz  " R/W, Space: "
m_ro_space:     .asciz  " R/O, Space: "
m_remaining:    .asciz  "Bytes Remaining On "
m_heading:      .asciz  " Recs  Bytes  Ext Acc"
m_heading_size: .asciz  "  Size Recs  Bytes  Ext Acc"
m_acc_rw:       .asciz  " R/W "
m_acc_ro:       .asciz  " R/O "
m_set_to:       .asciz  " set to "
m_drive_chars:  .asciz  " Drive Characteristics"
m_record_cap:   .asciz  ": 128 Byte Record Capacity"
m_kbyte_cap:    .asciz  ": Kilobyte Drive  Capacity"
m_dir_entries:  .asciz  ": 32  Byte Directory Entries"
m_checked:      .asciz  ": Checked  Directory Entries"
m_rec_extent:   .asciz  ": Records/ Extent"
m_rec_block:    .asciz  ": Records/ Block"
m_sec_track:    .asciz  ": Sectors/ Track"
m_reserved:     .asciz  ": Reserved Tracks"
m_active_user:  .asciz  "Active User : "
m_active_files: .asciz  "Active Files:"
m_equals:       .asciz  " = "
m_two_blanks:   .asciz  "  "
m_not_found:    .asciz  "File Not Found"
m_too_many:     .asciz  "** TOO MANY FILES **"
m_invalid_assign: .asciz "Invalid Assignment"
m_invalid_disk: .asciz  "Invalid Disk Assignment"
m_invalid_ind:  .asciz  "Invalid File Indicator"
m_bad_delim:    .asciz  "Bad Delimiter"

val_text:       .asciz  "Temp R/O Disk:  d:=R/O"
                .asciz  "Set Indicator:  d:filename.typ $R/O $R/W $SYS $DIR"
                .asciz  "Disk Status  :  DSK: d:DSK:"
                .asciz  "User Status  :  USR:"
                .asciz  "Iobyte Assign:"
                .byte   0

; ---------------------------------------------------------------------------
; Variables

ccp_sp:         .word   0
orig_drive:     .byte   0
cur_drive:      .byte   0
cur_user:       .byte   0
printed:        .byte   0               ; a line has been started
ro_vector:      .word   0
each_routine:   .word   0
each_vector:    .word   0
each_number:    .byte   0
iobyte:         .byte   0
sa_field:       .byte   0
show_size:      .byte   0
nops:           .byte   0
ops:            .space  2 * MAX_OPS
nfiles:         .word   0
next_row:       .word   0
next_index:     .word   0
row:            .word   0
f_lo:           .word   0
f_hi:           .word   0
f_mid:          .word   0
insert_at:      .word   0
free_blocks:    .space  3
active:         .space  MAX_USER + 1
pattern:        .space  FILENAME_LEN
key:            .space  FILENAME_LEN
dpb:            .space  DPB_SIZE
fcb_attr:       .space  FCB_SIZE
line:           .space  LINE_MAX + 1
dirbuf:         .space  RECORD_SIZE
                .space  128
stack_top:

; Above the program: the name index, then the rows.
index           .equ    .
table           .equ    index + 2 * MAX_FILES
