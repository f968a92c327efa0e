; PIP: copy files between drives and user areas, to and from the devices.
;
;   A>PIP B:=A:*.COM[V]        every match, same names, read back and compared
;   A>PIP NEW.TXT=OLD.TXT      a copy under a new name
;   A>PIP ALL.TXT=A.TXT,B.TXT  concatenation
;   A>PIP CON:=README.TXT      devices: CON: LST: PRN: PUN: RDR: AUX: NUL: EOF:
;   A>PIP                      a '*' prompt; each line is one command, an
;   *B:=X.TXT                  empty line ends PIP
;
; Design
; ------
; A command is parsed completely before anything happens (a malformed one
; changes nothing): the destination and up to MAX_SOURCES sources become
; operand records (kind, drive, 11-character name, one option byte per letter
; A-Z, the [S]/[Q] strings). The records are then resolved: default drives
; filled in, the short forms (B:=X.TXT, X.TXT=B:) completed, options given
; on the destination copied into every source.
;
; One transfer writes one destination. Bytes go out through out_byte, which
; jumps through out_vector: into the memory buffer for a disk file, or to
; the BDOS character functions for a device. The memory buffer runs from
; the end of this program to the page below the BDOS entry (word at 0006h),
; so the CCP is overwritten and PIP always leaves by warm boot. A full
; buffer is written to NAME.$$$ with random writes at PIP's own record
; counter, which lets [V] read every record back (random reads) and compare
; it with the buffer before the buffer is used again. Only after the last
; record, the close and the [V] check does the old destination go (after
; the R/O question, or at once with [W]) and NAME.$$$ take its name; any
; failure before that deletes NAME.$$$ and leaves the old file alone.
;
; A source is copied either as whole records (binary: one file alone with
; no text options, a .COM file, [O]) or byte by byte through the text path:
; zero parity, Ctrl-Z end of text, [S]/[Q] strings, then the filters (form
; feeds, case), then the line stage (page ejects, line numbers, tabs, the
; column limit, echo). A text destination file ends with a Ctrl-Z and its
; last record is filled with Ctrl-Z.
;
; Every failure goes through fail: message, NAME.$$$ deleted, user and
; IOBYTE put back, A:$$$.SUB deleted (a batch stops at a failed PIP), and
; the stack reset to the start of the command.
;
; Only documented BDOS calls are used; 0103h and 0106h hold jumps for the
; INP: and OUT: drivers a user may patch in, with 0109h-01FFh left free.

        .include "cpm.inc"

FF              .equ    0x0C
XOFF            .equ    0x13
CTRL_Z          .equ    EOF_CHAR

LINE_MAX        .equ    255             ; longest interactive command
MAX_SOURCES     .equ    16
STACK_SIZE      .equ    256
STRPOOL_SIZE    .equ    256             ; [S]/[Q] strings of one command
WINDOW_SIZE     .equ    256             ; last characters seen, for [S]/[Q]
HEXBUF_SIZE     .equ    272             ; one Intel HEX record as text
HEX_MAX_DATA    .equ    128             ; longest record PIP accepts
NUL_LEADER      .equ    40              ; NUL: sends this many 00h
DEFAULT_PAGE    .equ    60              ; [P] without a length
DEFAULT_TAB     .equ    8               ; [T] without a width
PATCH_END       .equ    0x0200          ; 0109h-01FFh: room for user drivers
INP_VECTOR      .equ    0x0103
OUT_VECTOR      .equ    0x0106
INP_DATA        .equ    0x0109          ; INP: leaves its character here
TEMP_OTHER      .equ    '&'             ; last type letter when NAME.$$$ is the destination

; An operand: a parsed file or device name with its options (OP_DR and
; OP_NAME follow each other as FCB_DR and FCB_NAME do: operand_fcb copies
; them as one)
OP_KIND         .equ    0               ; 0 a disk file, else DEV_*
OP_DR           .equ    1               ; 0 default, 1-16 A:-P:
OP_NAME         .equ    2               ; 8 + 3 characters (a device: its name)
OP_IOBM         .equ    13              ; physical device: IOBYTE field mask
OP_IOBV         .equ    14              ; and the value it is set to
OP_OPT          .equ    15              ; 26 bytes, one per option letter
OP_SSTR         .equ    41              ; word: [S] string (count, text)
OP_QSTR         .equ    43              ; word: [Q] string
OPND_SIZE       .equ    45

OPT_B           .equ    OP_OPT + 'B' - 'A'
OPT_D           .equ    OP_OPT + 'D' - 'A'
OPT_E           .equ    OP_OPT + 'E' - 'A'
OPT_F           .equ    OP_OPT + 'F' - 'A'
OPT_G           .equ    OP_OPT + 'G' - 'A'      ; user + 1
OPT_H           .equ    OP_OPT + 'H' - 'A'
OPT_I           .equ    OP_OPT + 'I' - 'A'
OPT_L           .equ    OP_OPT + 'L' - 'A'
OPT_N           .equ    OP_OPT + 'N' - 'A'      ; 1 or 2
OPT_O           .equ    OP_OPT + 'O' - 'A'
OPT_P           .equ    OP_OPT + 'P' - 'A'      ; page length
OPT_Q           .equ    OP_OPT + 'Q' - 'A'
OPT_R           .equ    OP_OPT + 'R' - 'A'
OPT_S           .equ    OP_OPT + 'S' - 'A'
OPT_T           .equ    OP_OPT + 'T' - 'A'      ; tab width
OPT_U           .equ    OP_OPT + 'U' - 'A'
OPT_V           .equ    OP_OPT + 'V' - 'A'
OPT_W           .equ    OP_OPT + 'W' - 'A'
OPT_Z           .equ    OP_OPT + 'Z' - 'A'

; Option kinds (opt_kinds), what may follow the letter
OK_NONE         .equ    0               ; not an option
OK_FLAG         .equ    1               ; no number
OK_NUMBER       .equ    2               ; a number 1-255 is required
OK_USER         .equ    3               ; 0-15
OK_LINES        .equ    4               ; none, 1 or 2
OK_PAGE         .equ    5               ; none (60) or 1-255
OK_TABS         .equ    6               ; none (8) or 1-255
OK_STRING       .equ    7               ; text up to Ctrl-Z

; Devices
DEV_CON         .equ    1
DEV_RDR         .equ    2
DEV_PUN         .equ    3
DEV_LST         .equ    4
DEV_PRN         .equ    5
DEV_NUL         .equ    6
DEV_EOF         .equ    7
DEV_INP         .equ    8
DEV_OUT         .equ    9
DEV_AUX         .equ    10              ; RDR: as a source, PUN: as a destination

; Source attributes kept for [R]
ATTR_RO         .equ    1
ATTR_SYS        .equ    2

; Hex checker states
HEX_BETWEEN     .equ    0               ; looking for ':'
HEX_RECORD      .equ    1               ; inside a record
HEX_DONE        .equ    2               ; after the end record

; ---------------------------------------------------------------- entry
start:
        jp      main
        jp      inp_default             ; 0103h: INP: driver
        jp      out_default             ; 0106h: OUT: driver
        .byte   CTRL_Z                  ; 0109h: INP: character
        .space  PATCH_END - TPA_BASE - (. - start)

inp_default:
        ld      a,CTRL_Z
        ld      (INP_DATA),a
        ; falls through to out_default
out_default:
        ret

main:
        ld      sp,STACK_TOP
        ld      c,F_VERSION
        call    BDOS
        cp      0x20
        jr      nc,version_ok
        ld      de,m_version
        call    pstr
        jp      WBOOT_VECTOR
version_ok:
        ld      e,0xFF
        ld      c,F_USER
        call    BDOS
        ld      (base_user),a
        ld      c,F_CURDISK
        call    BDOS
        ld      (base_disk),a
        ld      hl,(BDOS_VECTOR+1)      ; the buffer ends on the page below
        ld      l,0
        ld      (buf_top),hl
        ld      hl,CMD_TAIL             ; the tail shares the DMA buffer
        ld      c,(hl)
        ld      b,0
        inc     hl
        ld      de,LINE_TEXT
        ld      a,c
        or      a
        jr      z,tail_copied
        ldir
tail_copied:
        xor     a
        ld      (de),a
        ld      hl,LINE_TEXT
        call    skip_blanks
        or      a
        jr      z,interactive
        call    run_command
        jp      WBOOT_VECTOR

interactive:
        ld      sp,STACK_TOP
        ld      de,m_prompt
        call    pstr
        ld      a,LINE_MAX
        ld      (LINEBUF),a
        ld      de,LINEBUF
        ld      c,F_READLINE
        call    BDOS
        ld      a,(LINEBUF+1)
        ld      l,a
        ld      h,0
        ld      de,LINE_TEXT
        add     hl,de
        ld      (hl),0
        ld      hl,LINE_TEXT
        call    skip_blanks
        or      a
        jp      z,WBOOT_VECTOR          ; an empty line ends PIP
        ; The BDOS leaves the cursor at the start of the line just typed:
        ; what the command shows or reads from the console (CON:) must
        ; not write over it.
        ld      de,m_newline
        call    pstr
        call    run_command
        jr      interactive

; One command from LINE_TEXT. A failure returns here through fail.
run_command:
        ld      (cmd_sp),sp
        xor     a
        ld      (tmp_active),a
        ld      (iob_changed),a
        call    parse_command
        call    resolve_command
        ld      hl,BSS_END
        call    align_record
        ld      (buf_start),hl
        ld      a,(multi_file)
        or      a
        jp      nz,copy_matches
        jp      run_transfer

; HL rounded up to a record boundary
align_record:
        ld      de,RECORD_SIZE-1
        add     hl,de
        ld      a,l
        and     0x80
        ld      l,a
        ret

; ---------------------------------------------------------------- failures

; DE = message. fail_operand: HL = the operand whose name follows the message.
fail:
        ld      hl,0
        ; falls through to fail_operand
fail_operand:
        call    show_message
        ; falls through to fail_quiet
; The transfer stops without a further message (used after a dialogue).
fail_quiet:
        call    restore_state
        call    drop_temp
        call    stop_batch
        ld      sp,(cmd_sp)
        ret

; NAME.$$$ deleted if this transfer made it
drop_temp:
        ld      a,(tmp_active)
        or      a
        ret     z
        xor     a
        ld      (tmp_active),a
        ld      de,TMP_FCB
        ld      c,F_DELETE
        jp      BDOS

; DE = message, HL = the operand named after it as "MESSAGE: d:NAME.TYP",
; or 0 for none
show_message:
        push    hl
        call    pstr
        pop     hl
        ld      a,h
        or      l
        ret     z
        ld      a,':'
        call    pchar
        ld      a,' '
        call    pchar
        jp      print_operand

bad_format:
        ld      de,m_format
        jr      fail
bad_separator:
        ld      de,m_separator
        jr      fail
bad_parameter:
        ld      de,m_parameter
        jr      fail

; A pending batch stops at a failed PIP: delete A:$$$.SUB if it is there
; (looked for first, so a write-protected A: gives no BDOS error).
stop_batch:
        ld      hl,sub_fcb
        ld      de,SUB_FCB
        ld      bc,FCB_SEQ_SIZE
        ldir
        ld      de,SUB_FCB
        call    find_first
        ret     z
        ld      de,SUB_FCB
        ld      c,F_DELETE
        jp      BDOS

; The current user and the IOBYTE as they were before the transfer.
restore_state:
        ld      a,(base_user)
        call    set_user
        ld      a,(iob_changed)
        or      a
        ret     z
        xor     a
        ld      (iob_changed),a
        ld      a,(saved_iobyte)
        ld      e,a
        ld      c,F_SETIOB
        jp      BDOS

; ---------------------------------------------------------------- parsing

; LINE_TEXT -> DEST_OPND and source_count records from SOURCE_OPNDS.
parse_command:
        ld      hl,STRPOOL
        ld      (pool_ptr),hl
        xor     a
        ld      (source_count),a
        ld      hl,LINE_TEXT
        ld      ix,DEST_OPND
        ld      a,1
        ld      (parsing_dest),a
        call    parse_operand
        call    skip_blanks
        cp      '='
        jr      z,pc_sources
        cp      '_'
        jp      nz,bad_format
pc_sources:
        inc     hl
        xor     a
        ld      (parsing_dest),a
        ld      ix,SOURCE_OPNDS
pc_next:
        ld      a,(source_count)
        cp      MAX_SOURCES
        jp      nc,bad_format
        inc     a
        ld      (source_count),a
        call    parse_operand
        call    skip_blanks
        or      a
        ret     z
        cp      ','
        jp      nz,bad_separator
        inc     hl
        ld      de,OPND_SIZE
        add     ix,de
        jr      pc_next

; HL -> text: one name ([d:]name[.typ], d: or a device XXX:) and its
; bracketed options into the record at IX.
parse_operand:
        push    hl
        push    ix
        pop     hl
        ld      b,OPND_SIZE
ps_clear:
        ld      (hl),0
        inc     hl
        djnz    ps_clear
        push    ix
        pop     hl
        ld      de,OP_NAME
        add     hl,de
        ld      b,FILENAME_LEN
ps_blank:
        ld      (hl),' '
        inc     hl
        djnz    ps_blank
        pop     hl
        call    skip_blanks
        push    hl                      ; B = length, C = where its ':' ends
        ld      bc,0
ps_scan:
        ld      a,(hl)
        call    is_delimiter
        jr      z,ps_scanned
        inc     b
        cp      ':'
        jr      nz,ps_scan_next
        ld      c,b
ps_scan_next:
        inc     hl
        jr      ps_scan
ps_scanned:
        pop     hl
        ld      a,b
        or      a
        jp      z,bad_format
        ld      a,c
        or      a
        jr      z,ps_file
        cp      2
        jr      z,ps_drive
        cp      4
        jp      nz,bad_format
        ld      a,b
        cp      4
        jp      nz,bad_format
        call    lookup_device
        jr      ps_options
ps_drive:
        ld      a,(hl)
        call    upper
        sub     'A'
        cp      16
        jp      nc,bad_format
        inc     a
        ld      (ix+OP_DR),a
        inc     hl
        inc     hl
        ld      a,b
        cp      2
        jr      z,ps_options
ps_file:
        call    parse_name
ps_options:
        call    skip_blanks
        cp      '['
        ret     nz
        inc     hl
        call    parse_options
        jr      ps_options

; Z if A ends a name.
is_delimiter:
        or      a
        ret     z
        cp      ' '
        ret     z
        cp      '='
        ret     z
        cp      '_'
        ret     z
        cp      ','
        ret     z
        cp      '['
        ret

; HL -> name[.typ] into OP_NAME; '*' fills the field with '?', characters
; past the field are skipped, as the CCP does.
parse_name:
        push    ix
        pop     de
        push    hl
        ld      hl,OP_NAME
        add     hl,de
        ex      de,hl
        pop     hl
        ld      b,NAME_LEN
        call    name_field
        ld      a,(hl)
        cp      '.'
        ret     nz
        inc     hl
        push    ix
        pop     de
        push    hl
        ld      hl,OP_NAME+NAME_LEN
        add     hl,de
        ex      de,hl
        pop     hl
        ld      b,TYPE_LEN
        call    name_field
        ld      a,(hl)
        call    is_delimiter
        jp      nz,bad_format
        ret

; HL -> text, DE -> field of B characters
name_field:
        ld      a,(hl)
        call    is_delimiter
        ret     z
        cp      '.'
        ret     z
        inc     hl
        call    upper
        cp      '*'
        jr      z,nf_star
        ld      c,a
        ld      a,b
        or      a
        jr      z,name_field
        ld      a,c
        ld      (de),a
        inc     de
        dec     b
        jr      name_field
nf_star:
        ld      a,b
        or      a
        jr      z,name_field
        ld      a,'?'
        ld      (de),a
        inc     de
        dec     b
        jr      nf_star

; HL -> "XYZ:" -> OP_KIND, the IOBYTE field of a physical device, and the
; name (kept for messages).
lookup_device:
        ld      de,dev_table
ld_entry:
        ld      a,(de)
        or      a
        jr      z,ld_unknown
        push    hl
        push    de
        ld      b,3
ld_compare:
        ld      a,(hl)
        call    upper
        ex      de,hl
        cp      (hl)
        ex      de,hl
        jr      nz,ld_differs
        inc     hl
        inc     de
        djnz    ld_compare
        ld      a,(de)
        ld      (ix+OP_KIND),a
        inc     de
        ld      a,(de)
        ld      (ix+OP_IOBM),a
        inc     de
        ld      a,(de)
        ld      (ix+OP_IOBV),a
        pop     de
        pop     hl
        ld      a,(de)
        ld      (ix+OP_NAME),a
        inc     de
        ld      a,(de)
        ld      (ix+OP_NAME+1),a
        inc     de
        ld      a,(de)
        ld      (ix+OP_NAME+2),a
        inc     hl                      ; past "XYZ:"
        inc     hl
        inc     hl
        inc     hl
        ret
ld_differs:
        pop     de
        pop     hl
        ex      de,hl
        ld      bc,DEV_ENTRY_SIZE
        add     hl,bc
        ex      de,hl
        jr      ld_entry
ld_unknown:
        ld      a,(parsing_dest)
        or      a
        jp      z,bad_format
        ld      de,m_destination
        jp      fail

; HL -> after '[': letters, numbers and strings up to ']'.
parse_options:
        call    skip_blanks
        cp      ']'
        jr      z,po_end
        or      a
        jp      z,bad_parameter
        inc     hl
        sub     'A'
        cp      26
        jp      nc,bad_parameter
        ld      c,a                     ; C = letter index
        push    hl
        ld      e,a
        ld      d,0
        ld      hl,opt_kinds
        add     hl,de
        ld      a,(hl)
        ld      (opt_kind),a
        push    ix
        pop     hl
        add     hl,de
        ld      de,OP_OPT
        add     hl,de
        ld      (opt_slot),hl
        pop     hl
        ld      a,(opt_kind)
        cp      OK_NONE
        jp      z,bad_parameter
        cp      OK_STRING
        jr      z,po_string
        call    read_number             ; B = digits, number_value
        jr      po_value
po_end:
        inc     hl
        ret
po_string:
        ld      de,(pool_ptr)
        push    de                      ; where the count goes
        inc     de
        ld      b,0
po_string_char:
        ld      a,(hl)
        or      a
        jp      z,bad_parameter
        inc     hl
        cp      CTRL_Z
        jr      z,po_string_end
        ld      (de),a
        inc     de
        inc     b
        jr      po_string_char
po_string_end:
        ld      a,b
        or      a
        jp      z,bad_parameter
        ld      (pool_ptr),de
        pop     de
        ld      (de),a
        ld      a,c
        cp      'S'-'A'
        jr      nz,po_quit
        ld      (ix+OP_SSTR),e
        ld      (ix+OP_SSTR+1),d
        jr      po_flag
po_quit:
        ld      (ix+OP_QSTR),e
        ld      (ix+OP_QSTR+1),d
po_flag:
        ld      a,1
        jr      po_store

; B = digits given, number_value = their value
po_value:
        ld      de,(number_value)
        ld      a,(opt_kind)
        cp      OK_FLAG
        jr      z,pv_flag
        cp      OK_NUMBER
        jr      z,pv_number
        cp      OK_USER
        jr      z,pv_user
        cp      OK_LINES
        jr      z,pv_lines
        cp      OK_PAGE
        jr      z,pv_page
pv_tabs:
        ld      a,b
        or      a
        ld      a,DEFAULT_TAB
        jr      z,po_store
        jr      pv_number
pv_flag:
        ld      a,b
        or      a
        jp      nz,bad_parameter
        inc     a
        jr      po_store
pv_number:
        ld      a,b
        or      a
        jp      z,bad_parameter
        ld      a,d
        or      a
        jp      nz,bad_parameter
        ld      a,e
        or      a
        jp      z,bad_parameter
        jr      po_store
pv_user:
        ld      a,b
        or      a
        jp      z,bad_parameter
        ld      a,d
        or      a
        jr      nz,pv_bad_user
        ld      a,e
        cp      16
        jr      nc,pv_bad_user
        inc     a
        jr      po_store
pv_bad_user:
        ld      de,m_user
        jp      fail
pv_lines:
        ld      a,b
        or      a
        ld      a,1
        jr      z,po_store
        ld      a,d
        or      a
        jp      nz,bad_parameter
        ld      a,e
        dec     a
        cp      2
        jp      nc,bad_parameter
        inc     a
        jr      po_store
pv_page:
        ld      a,d
        or      a
        jp      nz,bad_parameter
        ld      a,e
        cp      2
        jr      nc,po_store
        ld      a,DEFAULT_PAGE
po_store:
        push    hl
        ld      hl,(opt_slot)
        ld      (hl),a
        pop     hl
        jp      parse_options

; HL -> decimal digits: B = how many, number_value = their value (256 and
; more stay >= 256).
read_number:
        ld      b,0
        ld      de,0
rn_digit:
        ld      a,(hl)
        sub     '0'
        cp      10
        jr      nc,rn_done
        inc     hl
        inc     b
        push    hl
        ld      h,d
        ld      l,e
        add     hl,hl
        push    hl
        add     hl,hl
        add     hl,hl
        pop     de
        add     hl,de
        ld      e,a
        ld      d,0
        add     hl,de
        ex      de,hl
        pop     hl
        ld      a,d
        or      a
        jr      z,rn_digit
        ld      de,0x100
        jr      rn_digit
rn_done:
        ld      (number_value),de
        ret

; HL -> text: past blanks; A = the next character, upper case
skip_blanks:
        ld      a,(hl)
        cp      ' '
        jr      nz,upper
        inc     hl
        jr      skip_blanks

upper:
        cp      'a'
        ret     c
        cp      'z'+1
        ret     nc
        sub     'a'-'A'
        ret

lower:
        cp      'A'
        ret     c
        cp      'Z'+1
        ret     nc
        add     a,'a'-'A'
        ret

; ---------------------------------------------------------------- resolving

resolve_command:
        xor     a
        ld      (multi_file),a
        ld      (char_mode),a
        ld      (verify),a
        ld      (overwrite),a
        ld      ix,DEST_OPND
        call    default_drive
        ; destination: a file (with or without a name) or an output device
        ld      a,(ix+OP_KIND)
        or      a
        jr      z,rc_dest_file
        ld      (char_mode),a
        cp      DEV_AUX
        jr      nz,rc_dest_dev
        ld      a,DEV_PUN
        ld      (ix+OP_KIND),a
rc_dest_dev:
        call    is_output_device
        jr      z,rc_sources
        ld      de,m_cannot_write
        jp      fail
rc_dest_file:
        call    has_name
        jr      z,rc_sources
        call    is_wild
        jp      z,bad_format
rc_sources:
        ld      a,(source_count)
        ld      b,a
        dec     a
        jr      z,rc_one
        ld      a,1
        ld      (char_mode),a
rc_one:
        ld      ix,SOURCE_OPNDS
rc_source:
        push    bc
        call    resolve_source
        pop     bc
        ld      de,OPND_SIZE
        add     ix,de
        djnz    rc_source
        ; a destination without a name takes the one source's name
        ld      ix,DEST_OPND
        ld      a,(ix+OP_KIND)
        or      a
        jr      nz,rc_options
        call    has_name
        jr      nz,rc_options
        ld      a,(source_count)
        dec     a
        jp      nz,bad_format
        ld      iy,SOURCE_OPNDS
        ld      a,(iy+OP_KIND)
        or      a
        jp      nz,bad_format
        ld      a,(iy+OP_DR)
        cp      (ix+OP_DR)
        jp      z,bad_format
        push    ix
        ld      ix,SOURCE_OPNDS
        call    is_wild
        pop     ix
        jr      nz,rc_take_name
        ld      a,1
        ld      (multi_file),a
        jr      rc_options
rc_take_name:
        ld      hl,SOURCE_OPNDS+OP_NAME
        ld      de,DEST_OPND+OP_NAME
        ld      bc,FILENAME_LEN
        ldir
rc_options:
        ; options on the destination hold for every source; [V] and [W]
        ; hold for the whole command wherever they are written
        ld      a,(DEST_OPND+OPT_V)
        ld      (verify),a
        ld      a,(DEST_OPND+OPT_W)
        ld      (overwrite),a
        ld      a,(source_count)
        ld      b,a
        ld      ix,SOURCE_OPNDS
rc_merge:
        push    bc
        call    merge_options
        pop     bc
        ld      de,OPND_SIZE
        add     ix,de
        djnz    rc_merge
        ret

; IX = a source: drive, short forms, device checks.
resolve_source:
        call    default_drive
        ld      a,(ix+OP_KIND)
        or      a
        jr      z,rs_file
        ld      (char_mode),a
        cp      DEV_AUX
        jr      nz,rs_device
        ld      a,DEV_RDR
        ld      (ix+OP_KIND),a
rs_device:
        call    is_output_device
        ret     nz
        cp      DEV_CON
        ret     z
        ld      de,m_not_source
        jp      fail
rs_file:
        call    has_name
        jr      nz,rs_named
        ; X.TXT=B: is X.TXT=B:X.TXT, one source, another drive
        call    one_source_to_file
        push    ix
        ld      ix,DEST_OPND
        call    has_name
        pop     ix
        jp      z,bad_format
        ld      a,(DEST_OPND+OP_DR)
        cp      (ix+OP_DR)
        jp      z,bad_format
        push    ix
        pop     hl
        ld      de,OP_NAME
        add     hl,de
        ex      de,hl
        ld      hl,DEST_OPND+OP_NAME
        ld      bc,FILENAME_LEN
        ldir
        ret
rs_named:
        call    is_wild
        ret     nz
        ; wildcards only in PIP d:=afn
        call    one_source_to_file
        ld      a,(DEST_OPND+OP_NAME)
        cp      ' '
        jp      nz,bad_format
        ret

; INVALID FORMAT unless the command has one source and a file for
; destination
one_source_to_file:
        ld      a,(source_count)
        dec     a
        jp      nz,bad_format
        ld      a,(DEST_OPND+OP_KIND)
        or      a
        jp      nz,bad_format
        ret

; IX = a operand: a file with drive 0 gets the current drive; a name without
; a name part but with a type is malformed.
default_drive:
        ld      a,(ix+OP_KIND)
        or      a
        ret     nz
        ld      a,(ix+OP_DR)
        or      a
        jr      nz,dd_named
        ld      a,(base_disk)
        inc     a
        ld      (ix+OP_DR),a
dd_named:
        call    has_name
        ret     nz
        ld      a,(ix+OP_NAME+NAME_LEN)
        cp      ' '
        jp      nz,bad_format
        ret

; IX = operand: NZ if it has a file name
has_name:
        ld      a,(ix+OP_NAME)
        cp      ' '
        ret

; IX = operand: Z if its name holds a '?'
is_wild:
        push    ix
        pop     hl
        ld      de,OP_NAME
        add     hl,de
        ld      b,FILENAME_LEN
        ld      a,'?'
iw_char:
        cp      (hl)
        ret     z
        inc     hl
        djnz    iw_char
        or      a                       ; NZ
        ret

; A = device: Z if it can be written
is_output_device:
        cp      DEV_CON
        ret     z
        cp      DEV_PUN
        ret     z
        cp      DEV_LST
        ret     z
        cp      DEV_PRN
        ret     z
        cp      DEV_OUT
        ret

; IX = source: take the destination's options where the source has none;
; collect [V], [W]; decide whether the command is a character transfer.
merge_options:
        push    ix
        pop     hl
        ld      de,OP_OPT
        add     hl,de
        ld      de,DEST_OPND+OP_OPT
        ld      b,26
mo_letter:
        ld      a,(hl)
        or      a
        jr      nz,mo_own
        ld      a,(de)
        ld      (hl),a
mo_own:
        inc     hl
        inc     de
        djnz    mo_letter
        ld      a,(ix+OP_SSTR+1)
        or      a
        jr      nz,mo_qstr
        ld      hl,(DEST_OPND+OP_SSTR)
        ld      (ix+OP_SSTR),l
        ld      (ix+OP_SSTR+1),h
mo_qstr:
        ld      a,(ix+OP_QSTR+1)
        or      a
        jr      nz,mo_prn
        ld      hl,(DEST_OPND+OP_QSTR)
        ld      (ix+OP_QSTR),l
        ld      (ix+OP_QSTR+1),h
mo_prn:
        ; PRN: is LST: with [T8 N P60] unless given otherwise
        ld      a,(DEST_OPND+OP_KIND)
        cp      DEV_PRN
        jr      nz,mo_hex
        ld      a,(ix+OPT_T)
        or      a
        jr      nz,mo_prn_n
        ld      (ix+OPT_T),DEFAULT_TAB
mo_prn_n:
        ld      a,(ix+OPT_N)
        or      a
        jr      nz,mo_prn_p
        ld      (ix+OPT_N),1
mo_prn_p:
        ld      a,(ix+OPT_P)
        or      a
        jr      nz,mo_hex
        ld      (ix+OPT_P),DEFAULT_PAGE
mo_hex:
        ; a .HEX file written from a device is checked as Intel HEX
        ld      a,(ix+OP_KIND)
        or      a
        jr      z,mo_global
        ld      a,(DEST_OPND+OP_KIND)
        or      a
        jr      nz,mo_global
        ld      hl,DEST_OPND+OP_NAME+NAME_LEN
        ld      de,t_hex
        call    same_type
        jr      nz,mo_global
        ld      (ix+OPT_H),1
mo_global:
        ld      a,(ix+OPT_V)
        or      a
        jr      z,mo_w
        ld      (verify),a
mo_w:
        ld      a,(ix+OPT_W)
        or      a
        jr      z,mo_text
        ld      (overwrite),a
mo_text:
        ; any text option makes this a character transfer
        push    ix
        pop     hl
        ld      de,OP_OPT
        add     hl,de
        ld      de,text_options
        ld      b,26
mo_text_letter:
        ld      a,(de)
        and     (hl)
        jr      z,mo_text_next
        ld      (char_mode),a
mo_text_next:
        inc     hl
        inc     de
        djnz    mo_text_letter
        ret

; HL -> 3 type characters, DE -> 3 more: Z if the same (attributes ignored)
same_type:
        ld      b,TYPE_LEN
st_char:
        ld      a,(hl)
        and     0x7F
        ex      de,hl
        cp      (hl)
        ex      de,hl
        ret     nz
        inc     hl
        inc     de
        djnz    st_char
        ret

; ---------------------------------------------------------------- wildcards

; PIP d:=afn: every match in the source area, in directory order, under
; its own name. The names are collected first, since copying changes the
; directory the search walks.
copy_matches:
        ld      ix,SOURCE_OPNDS
        call    source_fcb
        call    source_user
        ld      hl,BSS_END
        ld      (match_end),hl
        ld      de,SRC_FCB
        call    find_first
cm_search:
        jr      z,cm_listed
        push    hl
        ld      de,DIR_TYPE+1
        add     hl,de
        bit     7,(hl)
        pop     hl
        jr      z,cm_take
        ld      a,(ix+OPT_R)            ; system files only with [R]
        or      a
        jr      z,cm_next
cm_take:
        inc     hl
        ld      de,(match_end)
        ld      b,FILENAME_LEN
cm_copy:
        ld      a,(hl)
        and     0x7F
        ld      (de),a
        inc     hl
        inc     de
        djnz    cm_copy
        ld      (match_end),de
cm_next:
        call    find_next
        jr      cm_search
cm_listed:
        call    restore_state
        ld      hl,(match_end)
        ld      de,BSS_END
        or      a
        sbc     hl,de
        jr      nz,cm_found
        ld      de,m_no_file
        ld      hl,SOURCE_OPNDS
        jp      fail_operand
cm_found:
        ld      hl,(match_end)
        call    align_record
        ld      (buf_start),hl
        ld      de,m_copying
        call    pstr
        ld      hl,BSS_END
cm_file:
        ld      (match_next),hl
        ld      de,SOURCE_OPNDS+OP_NAME
        ld      bc,FILENAME_LEN
        ldir
        ld      hl,SOURCE_OPNDS+OP_NAME
        ld      de,DEST_OPND+OP_NAME
        ld      bc,FILENAME_LEN
        ldir
        call    pcrlf
        ld      hl,SOURCE_OPNDS+OP_NAME
        call    print_name
        call    run_transfer
        ld      hl,(match_next)
        ld      de,FILENAME_LEN
        add     hl,de
        ex      de,hl
        ld      hl,(match_end)
        or      a
        sbc     hl,de
        ex      de,hl
        jr      nz,cm_file
        jp      pcrlf

; DE -> FCB: the directory searched from its start, the entries read into
; DIRBUF. find_next: the search goes on. Z if nothing (more) matches, else
; HL -> the matching entry.
find_first:
        push    de
        ld      de,DIRBUF
        ld      c,F_SETDMA
        call    BDOS
        pop     de
        ld      c,F_FIRST
        jr      find_result
find_next:
        ld      c,F_NEXT
find_result:
        call    BDOS
        cp      0xFF
        ret     z
        rrca                            ; A = 0-3: 32 bytes an entry (these
        rrca                            ; and the add keep the NZ)
        rrca
        ld      l,a
        ld      h,0
        ld      de,DIRBUF
        add     hl,de
        ret

; ---------------------------------------------------------------- one transfer

; DEST_OPND from every source in turn.
run_transfer:
        xor     a
        ld      (column),a
        ld      (page_line),a
        ld      (quit_missing),a
        ld      (last_text),a
        ld      (pending_lf),a
        ld      (lf_given),a
        ld      hl,0
        ld      (line_no),hl
        inc     a
        ld      (line_start),a
        ld      (page_first),a
        ld      c,F_GETIOB
        call    BDOS
        ld      (saved_iobyte),a
        ld      ix,DEST_OPND
        call    apply_iobyte
        call    open_output
        ld      ix,SOURCE_OPNDS
        ld      a,(source_count)
rt_source:
        push    af
        call    copy_source
        pop     af
        ld      de,OPND_SIZE
        add     ix,de
        dec     a
        jr      nz,rt_source
        call    finish_output
        call    restore_state
        ld      a,(quit_missing)
        or      a
        ret     z
        ld      de,m_quit
        jp      fail

; IX = operand of a physical device: its IOBYTE field set for the transfer
apply_iobyte:
        ld      a,(ix+OP_IOBM)
        or      a
        ret     z
        ld      c,F_GETIOB
        call    BDOS
        ld      b,a
        ld      a,(ix+OP_IOBM)
        cpl
        and     b
        or      (ix+OP_IOBV)
        ld      e,a
        ld      c,F_SETIOB
        call    BDOS
        ld      a,1
        ld      (iob_changed),a
        ret

; The destination ready to take bytes: a device, or a fresh NAME.$$$.
open_output:
        ld      a,(DEST_OPND+OP_KIND)
        ld      hl,put_file
        or      a
        jr      z,oo_file
        ld      hl,put_console
        cp      DEV_CON
        jr      z,oo_device
        ld      hl,put_punch
        cp      DEV_PUN
        jr      z,oo_device
        ld      hl,put_out
        cp      DEV_OUT
        jr      z,oo_device
        ld      hl,put_list
oo_device:
        ld      (out_vector),hl
        ret
oo_file:
        ld      (out_vector),hl
        ld      hl,TMP_FCB
        call    dest_fcb
        ld      hl,t_temp
        ld      de,TMP_FCB+FCB_TYPE
        ld      bc,TYPE_LEN
        ldir
        ld      hl,DEST_OPND+OP_NAME+NAME_LEN   ; a NAME.$$$ of its own goes
        ld      de,t_temp                       ; through NAME.$$&
        call    same_type
        jr      nz,oo_temp_named
        ld      a,TEMP_OTHER
        ld      (TMP_FCB+FCB_TYPE+2),a
oo_temp_named:
        ld      de,TMP_FCB
        ld      c,F_DELETE
        call    BDOS
        ld      hl,TMP_FCB
        call    dest_fcb_clear
        ld      de,TMP_FCB
        ld      c,F_MAKE
        call    BDOS
        inc     a
        jr      nz,oo_made
        ld      de,m_no_dir
        ld      hl,DEST_OPND
        jp      fail_operand
oo_made:
        ld      a,1
        ld      (tmp_active),a
        ld      hl,(buf_start)
        ld      (out_ptr),hl
        ld      hl,0
        ld      (out_record),hl
        ret

; HL -> FCB: the destination's drive and name, the rest zero
dest_fcb:
        ld      de,DEST_OPND
        ; falls through to operand_fcb
; HL -> FCB, DE -> operand: the operand's drive and name, the rest zero
operand_fcb:
        push    de
        push    hl
        ld      (hl),0
        ld      d,h
        ld      e,l
        inc     de
        ld      bc,FCB_SIZE-1
        ldir
        pop     de
        pop     hl
        inc     hl                      ; OP_DR, OP_NAME lie as FCB_DR, FCB_NAME
        ld      bc,1+FILENAME_LEN
        ldir
        ret

; HL -> FCB: EX to R2 zero again
dest_fcb_clear:
        ld      de,FCB_EX
        add     hl,de
        ld      b,FCB_SIZE-FCB_EX
dfc_byte:
        ld      (hl),0
        inc     hl
        djnz    dfc_byte
        ret

; Completes the destination: the Ctrl-Z of a text, the last record, the
; close, then the old file replaced.
finish_output:
        ld      a,(DEST_OPND+OP_KIND)
        or      a
        ret     nz
        ld      a,(last_text)
        or      a
        jr      z,fo_pad
        ld      a,CTRL_Z
        call    put_file
fo_pad:
        ld      a,(out_ptr)
        and     RECORD_SIZE-1
        jr      z,fo_flush
        ld      a,CTRL_Z
        call    put_file
        jr      fo_pad
fo_flush:
        call    flush_buffer
        ld      de,TMP_FCB
        ld      c,F_CLOSE
        call    BDOS
        inc     a
        jr      nz,replace_destination
        ld      de,m_close
        ld      hl,DEST_OPND
        jp      fail_operand

; NAME.$$$ is complete: the old NAME.TYP goes (asking first if it is R/O)
; and NAME.$$$ takes its name; with [R] the source's SYS and R/O
; attributes follow.
replace_destination:
        ld      hl,DST_FCB
        call    dest_fcb
        ld      de,DST_FCB
        call    find_first
        jr      z,rd_rename
        ld      de,DIR_TYPE
        add     hl,de
        bit     7,(hl)
        jr      z,rd_delete
        ld      a,(overwrite)
        or      a
        jr      nz,rd_writable
        ld      de,m_ro_question
        call    pstr
        ld      c,F_CONIN
        call    BDOS
        call    upper
        cp      'Y'
        jr      z,rd_writable
        ld      de,m_not_deleted
        call    pstr
        jp      drop_temp
rd_writable:
        ld      hl,DST_FCB
        call    dest_fcb_clear
        ld      de,DST_FCB              ; no attribute bits: R/O cleared
        ld      c,F_SETATTR
        call    BDOS
rd_delete:
        ld      hl,DST_FCB
        call    dest_fcb_clear
        ld      de,DST_FCB
        ld      c,F_DELETE
        call    BDOS
rd_rename:
        ld      hl,TMP_FCB
        ld      de,REN_FCB
        ld      bc,FCB_NEWNAME
        ldir
        xor     a
        ld      (de),a
        inc     de
        ld      hl,DEST_OPND+OP_NAME
        ld      bc,FILENAME_LEN
        ldir
        ld      de,REN_FCB
        ld      c,F_RENAME
        call    BDOS
        xor     a
        ld      (tmp_active),a
        ld      a,(SOURCE_OPNDS+OPT_R)
        or      a
        ret     z
        ld      a,(src_attr)
        or      a
        ret     z
        ld      hl,DST_FCB
        call    dest_fcb
        ld      a,(src_attr)
        rrca
        jr      nc,rd_sys
        ld      hl,DST_FCB+FCB_TYPE
        set     7,(hl)
rd_sys:
        rrca
        jr      nc,rd_set
        ld      hl,DST_FCB+FCB_TYPE+1
        set     7,(hl)
rd_set:
        ld      de,DST_FCB
        ld      c,F_SETATTR
        jp      BDOS

; ---------------------------------------------------------------- output

; A = byte to the destination (keeps BC, DE, HL)
out_byte:
        push    hl
        ld      hl,(out_vector)
        ex      (sp),hl
        ret

put_console:
        cp      CTRL_Z                  ; never a raw Ctrl-Z on the screen
        ret     z
        jp      pchar

put_list:
        push    bc
        ld      c,F_LSTOUT
        jr      put_device
put_punch:
        push    bc
        ld      c,F_PUNOUT
put_device:
        push    de
        push    hl
        ld      e,a
        call    BDOS
        pop     hl
        pop     de
        pop     bc
        ret

put_out:
        push    bc
        push    de
        push    hl
        ld      c,a
        call    OUT_VECTOR
        pop     hl
        pop     de
        pop     bc
        ret

; A = byte into the memory buffer; a full buffer goes to the disk
put_file:
        push    hl
        ld      hl,(out_ptr)
        ld      (hl),a
        inc     hl
        ld      (out_ptr),hl
        push    de
        ld      de,(buf_top)
        or      a
        sbc     hl,de
        jr      nz,pf_room
        push    bc
        call    flush_buffer
        pop     bc
pf_room:
        pop     de
        pop     hl
        ret

; The whole records in the buffer to NAME.$$$, each read back and compared
; with [V]; a part record left over moves to the start of the buffer.
flush_buffer:
        ld      hl,(out_record)
        ld      (verify_record),hl
        ld      hl,(out_ptr)
        ld      a,l
        and     0x80
        ld      l,a
        ld      (flush_end),hl
        ld      hl,(buf_start)
fb_write:
        call    at_flush_end
        jr      z,fb_written
        push    hl
        ex      de,hl
        ld      c,F_SETDMA
        call    BDOS
        ld      hl,(out_record)
        ld      (TMP_FCB+FCB_R0),hl
        xor     a
        ld      (TMP_FCB+FCB_R2),a
        ld      de,TMP_FCB
        ld      c,F_WRITERAND
        call    BDOS
        or      a
        jr      nz,fb_write_failed
        ld      hl,(out_record)
        inc     hl
        ld      (out_record),hl
        pop     hl
        ld      de,RECORD_SIZE
        add     hl,de
        jr      fb_write
fb_write_failed:
        ld      de,m_no_dir
        cp      1
        jr      z,fb_fail
        cp      5
        jr      z,fb_fail
        ld      de,m_write
fb_fail:
        ld      hl,DEST_OPND
        jp      fail_operand
fb_written:
        ld      a,(verify)
        or      a
        jr      z,fb_rest
        ld      hl,(buf_start)
fb_verify:
        call    at_flush_end
        jr      z,fb_rest
        push    hl
        ld      de,VERBUF
        ld      c,F_SETDMA
        call    BDOS
        ld      hl,(verify_record)
        ld      (TMP_FCB+FCB_R0),hl
        inc     hl
        ld      (verify_record),hl
        xor     a
        ld      (TMP_FCB+FCB_R2),a
        ld      de,TMP_FCB
        ld      c,F_READRAND
        call    BDOS
        pop     hl
        or      a
        jr      nz,fb_verify_failed
        ld      de,VERBUF
        ld      b,RECORD_SIZE
fb_compare:
        ld      a,(de)
        cp      (hl)
        jr      nz,fb_verify_failed
        inc     hl
        inc     de
        djnz    fb_compare
        jr      fb_verify
fb_verify_failed:
        ld      de,m_verify
        jr      fb_fail
fb_rest:
        ld      hl,(out_ptr)
        ld      de,(flush_end)
        or      a
        sbc     hl,de
        ld      b,h
        ld      c,l
        ld      hl,(buf_start)
        add     hl,bc
        ld      (out_ptr),hl
        ld      a,b
        or      c
        ret     z
        ex      de,hl
        ld      de,(buf_start)
        ldir
        ret

; HL = buffer address: Z when it has reached flush_end
at_flush_end:
        push    hl
        ld      de,(flush_end)
        or      a
        sbc     hl,de
        pop     hl
        ret

; ---------------------------------------------------------------- sources

; IX = source: all of it to the destination.
copy_source:
        ld      a,(ix+OP_SSTR+1)
        or      a
        ld      a,0
        jr      z,cs_no_start
        inc     a
cs_no_start:
        ld      (start_pending),a
        ld      a,(ix+OP_QSTR+1)
        or      a
        ld      a,0
        jr      z,cs_no_quit
        inc     a
cs_no_quit:
        ld      (quit_active),a
        xor     a
        ld      (window_count),a
        ld      (hex_state),a
        ld      a,(ix+OP_KIND)
        or      a
        jp      nz,copy_device
        ld      a,1
        ld      (abort_ok),a
        call    open_source
        call    is_binary
        jr      nz,cs_text
        xor     a
        ld      (last_text),a
        jp      copy_records
cs_text:
        ld      a,1
        ld      (last_text),a
        ld      a,RECORD_SIZE
        ld      (src_index),a
ct_char:
        call    file_char
        jr      c,ct_end
        call    text_char
        jr      nc,ct_char
ct_end:
        jp      end_text_source

; IX = file source: Z if it is copied as whole records
is_binary:
        ld      a,(ix+OPT_O)
        or      a
        jr      nz,ib_yes
        push    ix
        pop     hl
        ld      de,OP_NAME+NAME_LEN
        add     hl,de
        ld      de,t_com
        call    same_type
        ret     z
        ld      a,(char_mode)
        or      a
        jr      z,ib_yes
        ret                             ; NZ: text
ib_yes:
        xor     a
        ret

; IX = source: SRC_FCB from its drive and name
source_fcb:
        ld      hl,SRC_FCB
        push    ix
        pop     de
        jp      operand_fcb

; IX = source with [Gn]: its user area selected (keeps registers)
source_user:
        ld      a,(ix+OPT_G)
        or      a
        ret     z
        dec     a
        jr      set_user

; back to the current user after source_user (keeps registers but A)
source_user_done:
        ld      a,(ix+OPT_G)
        or      a
        ret     z
        ld      a,(base_user)
        ; falls through to set_user
; A = user area: selected (keeps registers but A)
set_user:
        push    bc
        push    de
        push    hl
        ld      e,a
        ld      c,F_USER
        call    BDOS
        pop     hl
        pop     de
        pop     bc
        ret

; IX = file source: found (a SYS file only with [R]) and opened
open_source:
        call    source_fcb
        call    source_user
        ld      de,SRC_FCB
        call    find_first
        jr      z,os_missing
        ld      de,DIR_TYPE
        add     hl,de
        ld      a,(hl)
        rlca
        and     1
        ld      b,a                     ; ATTR_RO
        inc     hl
        ld      a,(hl)
        rlca
        rlca
        and     ATTR_SYS
        or      b
        ld      (src_attr),a
        and     ATTR_SYS
        jr      z,os_open
        ld      a,(ix+OPT_R)
        or      a
        jr      z,os_missing
os_open:
        call    source_fcb
        ld      de,SRC_FCB
        ld      c,F_OPEN
        call    BDOS
        cp      0xFF
        jr      z,os_missing
        xor     a
        ld      (SRC_FCB+FCB_CR),a
        jp      source_user_done
os_missing:
        call    source_user_done
        ld      de,m_no_file
        push    ix
        pop     hl
        jp      fail_operand

; DE = buffer: the next source record read into it. A = 0 read, else end.
read_record:
        ld      c,F_SETDMA
        call    BDOS
        call    source_user
        ld      de,SRC_FCB
        ld      c,F_READ
        call    BDOS
        push    af
        call    source_user_done
        pop     af
        or      a
        ret     z
        cp      1
        ret     z                       ; end of file
        ld      de,m_read
        push    ix
        pop     hl
        jp      fail_operand

; A key pressed stops the transfer (not while the keys are the input).
check_abort:
        ld      a,(abort_ok)
        or      a
        ret     z
        push    bc
        push    de
        push    hl
        ld      c,F_CONST
        call    BDOS
        pop     hl
        pop     de
        pop     bc
        or      a
        ret     z
        ld      c,F_CONIN               ; (function 11 may have moved the key
        call    BDOS                    ; into the BDOS's look-ahead)
        ld      de,m_aborted
        jp      fail

; Whole records: read straight into the buffer when the output is a disk
; file on a record boundary, else byte by byte.
copy_records:
        call    check_abort
        ld      a,(DEST_OPND+OP_KIND)
        or      a
        jr      nz,cr_bytes
        ld      a,(out_ptr)
        and     RECORD_SIZE-1
        jr      nz,cr_bytes
        ld      de,(out_ptr)
        call    read_record
        or      a
        ret     nz
        ld      hl,(out_ptr)
        ld      de,RECORD_SIZE
        add     hl,de
        ld      (out_ptr),hl
        ld      de,(buf_top)
        or      a
        sbc     hl,de
        call    z,flush_buffer
        jr      copy_records
cr_bytes:
        ld      de,SRCREC
        call    read_record
        or      a
        ret     nz
        ld      hl,SRCREC
        ld      b,RECORD_SIZE
cr_byte:
        ld      a,(hl)
        call    out_byte
        inc     hl
        djnz    cr_byte
        jr      copy_records

; The next character of a text file: A, carry at the end of the file
file_char:
        ld      a,(src_index)
        cp      RECORD_SIZE
        jr      c,fc_have
        call    check_abort
        ld      de,SRCREC
        call    read_record
        or      a
        scf
        ret     nz
        xor     a
        ld      (src_index),a
fc_have:
        ld      e,a
        ld      d,0
        ld      hl,SRCREC
        add     hl,de
        inc     a
        ld      (src_index),a
        ld      a,(hl)
        or      a
        ret

; IX = device source
copy_device:
        call    apply_iobyte
        xor     a
        ld      (abort_ok),a
        inc     a
        ld      (last_text),a
        ld      a,(ix+OP_KIND)
        cp      DEV_NUL
        jr      z,cd_nul
        cp      DEV_EOF
        jr      z,cd_eof
cd_char:
        call    device_char
        jr      c,cd_end
        call    text_char
        jr      nc,cd_char
cd_end:
        jp      end_text_source
cd_nul:
        ld      b,NUL_LEADER
cd_nul_byte:
        xor     a
        call    out_byte
        djnz    cd_nul_byte
        ret
cd_eof:
        ld      a,CTRL_Z
        jp      out_byte

; The next character from CON:, RDR: or INP:: A, carry at the end
device_char:
        ld      a,(ix+OP_KIND)
        cp      DEV_CON
        jr      z,dc_console
        cp      DEV_INP
        jr      z,dc_inp
        ; the reader ends at its Ctrl-Z or at a key on the console
        ld      c,F_CONST
        call    BDOS
        or      a
        jr      z,dc_reader
        ld      c,F_CONIN
        call    BDOS
        cp      CTRL_Z
        scf
        ret     z
        ld      de,m_reader
        call    pstr
        scf
        ret
dc_reader:
        ld      c,F_RDRIN
        call    BDOS
        jr      dc_end_mark
dc_inp:
        call    INP_VECTOR
        ld      a,(INP_DATA)
        and     0x7F
        jr      dc_end_mark
dc_console:
        ; RETURN gives CR LF: the keyboard sends no line feed
        ld      a,(pending_lf)
        or      a
        jr      z,dc_key
        xor     a
        ld      (pending_lf),a
        inc     a
        ld      (lf_given),a
        ld      a,LF
        call    pchar
        ld      a,LF
        or      a
        ret
dc_key:
        ld      c,F_CONIN
        call    BDOS
        ld      b,a
        ld      a,(lf_given)
        ld      c,a
        xor     a
        ld      (lf_given),a
        ld      a,b
        cp      LF
        jr      nz,dc_key_cr
        inc     c                       ; a line feed after our own: dropped
        dec     c
        jr      nz,dc_key
dc_key_cr:
        cp      CR
        jr      nz,dc_end_mark
        ld      a,1
        ld      (pending_lf),a
        ld      a,CR
dc_end_mark:
        cp      CTRL_Z
        scf
        ret     z
        or      a
        ret

; ---------------------------------------------------------------- text path

; A = character from a text source: carry when the source ends here
; (Ctrl-Z, or the [Q] string has just been copied).
text_char:
        ld      c,a
        ld      a,(ix+OPT_Z)
        or      a
        jr      z,tc_parity
        res     7,c
tc_parity:
        ld      a,c
        cp      CTRL_Z
        scf
        ret     z
        cp      XOFF
        jr      nz,tc_start
        ld      a,(ix+OPT_B)
        or      a
        jr      z,tc_start
        ld      a,(DEST_OPND+OP_KIND)   ; [B]: X-OFF writes out what is in
        or      a                       ; memory, and is not copied
        call    z,flush_buffer
        or      a
        ret
tc_start:
        ld      a,(start_pending)
        or      a
        jr      z,tc_copy
        ld      a,c
        ld      l,(ix+OP_SSTR)
        ld      h,(ix+OP_SSTR+1)
        call    window_step
        ret     nz                      ; not yet started: dropped
        xor     a
        ld      (start_pending),a
        ld      (window_count),a
        ld      l,(ix+OP_SSTR)          ; the start string is copied too
        ld      h,(ix+OP_SSTR+1)
        ld      b,(hl)
tc_start_char:
        inc     hl
        ld      a,(hl)
        push    bc
        push    hl
        call    filter_char
        pop     hl
        pop     bc
        djnz    tc_start_char
        or      a
        ret
tc_copy:
        push    bc
        ld      a,c
        call    filter_char
        pop     bc
        ld      a,(quit_active)
        or      a
        ret     z
        ld      a,c
        ld      l,(ix+OP_QSTR)
        ld      h,(ix+OP_QSTR+1)
        call    window_step
        ret     nz
        xor     a
        ld      (quit_active),a
        scf
        ret

; A = character, HL -> counted string: the window keeps as many of the
; latest characters as the string is long; Z (and no carry) once it holds
; the string.
window_step:
        push    hl
        push    af
        ld      c,(hl)
        ld      b,0
        dec     c
        ld      de,WINDOW
        jr      z,ws_put
        ld      hl,WINDOW+1
        ldir
ws_put:
        pop     af
        ld      (de),a
        pop     hl
        ld      a,(window_count)
        inc     a
        jr      z,ws_match              ; stays at 255
        ld      (window_count),a
ws_match:
        ld      a,(window_count)
        cp      (hl)
        jr      c,wm_differs
        ld      b,(hl)
        inc     hl
        ld      de,WINDOW
wm_char:
        ld      a,(de)
        cp      (hl)
        jr      nz,wm_differs
        inc     hl
        inc     de
        djnz    wm_char
        xor     a
        ret
wm_differs:
        ld      a,1
        or      a
        ret

; The source ends: [S] never found is an error; [Q] never found is shown
; once the copy is complete; a HEX check wants its end record.
end_text_source:
        ld      a,(start_pending)
        or      a
        jr      z,ets_quit
        ld      de,m_start
        jp      fail
ets_quit:
        ld      a,(quit_active)
        or      a
        jr      z,ets_hex
        ld      (quit_missing),a
ets_hex:
        ld      a,(ix+OPT_H)
        or      (ix+OPT_I)
        ret     z
        ld      a,(hex_state)
        cp      HEX_DONE
        ret     z
        cp      HEX_RECORD
        jr      z,ets_hex_end
        ld      a,(ix+OPT_I)
        or      a
        ret     nz
ets_hex_end:
        ld      de,m_hex_end
        push    ix
        pop     hl
        jp      fail_operand

; A = character: form feeds, case, then the line stage (or the HEX check)
filter_char:
        ld      c,a
        ld      a,(ix+OPT_H)
        or      (ix+OPT_I)
        ld      a,c
        jp      nz,hex_char
        cp      FF
        jr      nz,fc_case
        ld      a,(ix+OPT_F)
        or      a
        ret     nz
fc_case:
        ld      a,(ix+OPT_U)
        or      a
        ld      a,c
        call    nz,upper
        ld      c,a
        ld      a,(ix+OPT_L)
        or      a
        ld      a,c
        call    nz,lower
        ; falls through to line_char

; A = character: page ejects and line numbers at the start of a line, tabs,
; the column limit, the echo.
line_char:
        ld      c,a
        ld      a,(line_start)
        or      a
        jr      z,lc_tab
        push    bc
        call    start_line
        pop     bc
lc_tab:
        ld      a,c
        cp      TAB
        jr      nz,lc_column
        ld      a,(ix+OPT_T)
        or      a
        jr      z,lc_out
        ld      b,a
lc_blank:
        ld      a,(ix+OPT_D)            ; expanded blanks obey [D] too
        or      a
        jr      z,lc_blank_out
        ld      e,a
        ld      a,(column)
        cp      e
        ret     nc
lc_blank_out:
        ld      a,' '
        call    column_out
        ld      a,(column)
lc_mod:
        sub     b
        jr      z,lc_done
        jr      nc,lc_mod
        jr      lc_blank
lc_column:
        cp      ' '
        jr      c,lc_out
        ld      a,(ix+OPT_D)
        or      a
        jr      z,lc_out
        ld      b,a
        ld      a,(column)
        cp      b
        ret     nc                      ; past the last column: dropped
lc_out:
        ld      a,c
        call    column_out
        ld      a,c
        cp      LF
        ret     nz
        ld      a,1
        ld      (line_start),a
        jp      check_abort
lc_done:
        ret

; A new line begins: a form feed every [P] lines (and before the first),
; the line number with [N].
start_line:
        xor     a
        ld      (line_start),a
        ld      a,(ix+OPT_P)
        or      a
        jr      z,sl_number
        ld      b,a
        ld      a,(page_first)
        or      a
        jr      nz,sl_eject
        ld      a,(page_line)
        cp      b
        jr      c,sl_count
sl_eject:
        xor     a
        ld      (page_first),a
        ld      (page_line),a
        ld      a,FF
        call    column_out
sl_count:
        ld      hl,page_line
        inc     (hl)
sl_number:
        ld      a,(ix+OPT_N)
        or      a
        ret     z
        ld      hl,(line_no)
        inc     hl
        ld      (line_no),hl
        ; [N]: blank-padded, then ": "; [N2]: zero-padded, then a TAB
        cp      2
        ld      a,' '
        jr      nz,sl_pad
        ld      a,'0'
sl_pad:
        ld      (num_pad),a
        xor     a
        ld      (num_started),a
        ld      a,(num_pad)
        call    column_out              ; the sixth column
        ld      de,10000
        call    number_digit
        ld      de,1000
        call    number_digit
        ld      de,100
        call    number_digit
        ld      de,10
        call    number_digit
        ld      a,l
        add     a,'0'
        call    column_out
        ld      a,(ix+OPT_N)
        cp      2
        ld      a,TAB
        jp      z,line_char
        ld      a,':'
        call    column_out
        ld      a,' '
        jp      column_out

; HL = number, DE = place: one digit, leading zeros as num_pad
number_digit:
        ld      a,'0'-1
nd_count:
        inc     a
        or      a
        sbc     hl,de
        jr      nc,nd_count
        add     hl,de
        cp      '0'
        jr      nz,nd_digit
        ld      a,(num_started)
        or      a
        ld      a,'0'
        jr      nz,nd_out
        ld      a,(num_pad)
        jr      nd_out
nd_digit:
        push    af
        ld      a,1
        ld      (num_started),a
        pop     af
nd_out:
        jp      column_out

; A = character to the destination, counting columns (keeps BC, DE, HL)
column_out:
        push    af
        cp      ' '
        jr      c,co_control
        ld      a,(column)              ; wraps past 255: tabs still end
        inc     a
        ld      (column),a
        jr      co_counted
co_control:
        cp      CR
        jr      nz,co_backspace
        xor     a
        ld      (column),a
        jr      co_counted
co_backspace:
        cp      BS
        jr      nz,co_counted
        ld      a,(column)
        or      a
        jr      z,co_counted
        dec     a
        ld      (column),a
co_counted:
        ld      a,(ix+OPT_E)
        or      a
        jr      z,co_send
        pop     af
        push    af
        call    put_console             ; [E]: shown as it goes
co_send:
        pop     af
        jp      out_byte

; ---------------------------------------------------------------- Intel HEX

; A = character of a HEX text: records are checked and copied, each ended
; with CR LF; anything between records is dropped.
hex_char:
        ld      c,a
        ld      a,(hex_state)
        cp      HEX_DONE
        ret     z
        cp      HEX_RECORD
        jr      z,hc_digit
        ld      a,c
        cp      ':'
        ret     nz
        ld      hl,HEXBUF
        ld      (hl),a
        inc     hl
        ld      (hex_ptr),hl
        xor     a
        ld      (hex_sum),a
        ld      (hex_nibble),a
        ld      (hex_bytes),a
        ld      a,HEX_RECORD
        ld      (hex_state),a
        ret
hc_digit:
        ld      a,c
        call    upper
        ld      c,a
        sub     '0'
        cp      10
        jr      c,hc_value
        sub     'A'-'0'
        cp      6
        jp      nc,hex_bad_digit
        add     a,10
hc_value:
        ld      b,a
        ld      hl,(hex_ptr)
        ld      (hl),c
        inc     hl
        ld      (hex_ptr),hl
        ld      a,(hex_nibble)
        or      a
        jr      nz,hc_byte
        ld      a,b
        rlca
        rlca
        rlca
        rlca
        ld      (hex_high),a
        ld      a,1
        ld      (hex_nibble),a
        ret
hc_byte:
        xor     a
        ld      (hex_nibble),a
        ld      a,(hex_high)
        or      b
        ld      b,a
        ld      a,(hex_sum)
        add     a,b
        ld      (hex_sum),a
        ld      a,(hex_bytes)
        or      a
        jr      nz,hc_type
        ld      a,b
        cp      HEX_MAX_DATA+1
        jp      nc,hex_too_long
        ld      (hex_len),a
        jr      hc_count
hc_type:
        cp      3
        jr      nz,hc_count
        ld      a,b
        ld      (hex_type),a
hc_count:
        ld      a,(hex_bytes)
        inc     a
        ld      (hex_bytes),a
        ld      b,a
        ld      a,(hex_len)
        add     a,5                     ; length, address, type, checksum
        cp      b
        ret     nz
        ld      a,(hex_sum)
        or      a
        jp      nz,hex_bad_sum
        xor     a
        ld      (hex_state),a
        ld      a,(ix+OPT_I)            ; [I]: :00 records left out
        or      a
        jr      z,hc_emit
        ld      a,(hex_len)
        or      a
        ret     z
hc_emit:
        ld      hl,HEXBUF
hc_emit_char:
        ld      a,(hl)
        call    column_out
        inc     hl
        ld      de,(hex_ptr)
        push    hl
        or      a
        sbc     hl,de
        pop     hl
        jr      nz,hc_emit_char
        ld      a,CR
        call    column_out
        ld      a,LF
        call    column_out
        ld      a,(hex_type)
        cp      1
        ret     nz
        ld      a,HEX_DONE
        ld      (hex_state),a
        ret

hex_bad_digit:
        ld      de,m_hex_digit
        push    ix
        pop     hl
        jr      hex_message
hex_bad_sum:
        ld      de,m_hex_sum
        jr      hex_no_name
hex_too_long:
        ld      de,m_hex_long
hex_no_name:
        ld      hl,0
hex_message:
        call    show_message
        ; falls through to hex_correct
; RETURN drops the bad record and goes on with the next one (as a tape
; read again); Ctrl-Z, or any other key, ends the transfer.
hex_correct:
        ld      de,m_hex_correct
        call    pstr
        ld      c,F_CONIN
        call    BDOS
        cp      CR
        jp      nz,fail_quiet
        xor     a
        ld      (hex_state),a
        ret

; ---------------------------------------------------------------- names

; HL -> operand: "d:NAME.TYP", or "XYZ:" for a device
print_operand:
        ld      a,(hl)
        inc     hl
        or      a
        jr      nz,psn_device
        ld      a,(hl)
        add     a,'A'-1
        call    pchar
        ld      a,':'
        call    pchar
        inc     hl
        jr      print_name
psn_device:
        inc     hl
        ld      b,3
psn_char:
        ld      a,(hl)
        call    pchar
        inc     hl
        djnz    psn_char
        ld      a,':'
        jp      pchar

; HL -> 11 name characters: NAME.TYP without blanks, no '.' for no type
print_name:
        ld      b,NAME_LEN
        call    pn_field
        ld      a,(hl)
        and     0x7F
        cp      ' '
        ret     z
        ld      a,'.'
        call    pchar
        ld      b,TYPE_LEN
        ; falls through to pn_field
; B characters from HL, blanks and attribute bits left out
pn_field:
        ld      a,(hl)
        and     0x7F
        cp      ' '
        call    nz,pchar
        inc     hl
        djnz    pn_field
        ret

        .include "conio.inc"

; ---------------------------------------------------------------- tables

; name, device, IOBYTE field mask and value (physical names select their
; unit through the IOBYTE for the transfer)
dev_table:
        .ascii  "CON"
        .byte   DEV_CON, 0, 0
DEV_ENTRY_SIZE  .equ    . - dev_table
        .ascii  "TTY"
        .byte   DEV_CON, 0x03, 0x00
        .ascii  "CRT"
        .byte   DEV_CON, 0x03, 0x01
        .ascii  "UC1"
        .byte   DEV_CON, 0x03, 0x03
        .ascii  "RDR"
        .byte   DEV_RDR, 0, 0
        .ascii  "PTR"
        .byte   DEV_RDR, 0x0C, 0x04
        .ascii  "UR1"
        .byte   DEV_RDR, 0x0C, 0x08
        .ascii  "UR2"
        .byte   DEV_RDR, 0x0C, 0x0C
        .ascii  "PUN"
        .byte   DEV_PUN, 0, 0
        .ascii  "PTP"
        .byte   DEV_PUN, 0x30, 0x10
        .ascii  "UP1"
        .byte   DEV_PUN, 0x30, 0x20
        .ascii  "UP2"
        .byte   DEV_PUN, 0x30, 0x30
        .ascii  "LST"
        .byte   DEV_LST, 0, 0
        .ascii  "LPT"
        .byte   DEV_LST, 0xC0, 0x80
        .ascii  "UL1"
        .byte   DEV_LST, 0xC0, 0xC0
        .ascii  "PRN"
        .byte   DEV_PRN, 0, 0
        .ascii  "NUL"
        .byte   DEV_NUL, 0, 0
        .ascii  "EOF"
        .byte   DEV_EOF, 0, 0
        .ascii  "INP"
        .byte   DEV_INP, 0, 0
        .ascii  "OUT"
        .byte   DEV_OUT, 0, 0
        .ascii  "AUX"
        .byte   DEV_AUX, 0, 0
        .byte   0

;               A         B         C        D          E        F        G
opt_kinds:
        .byte   OK_NONE,  OK_FLAG,  OK_NONE, OK_NUMBER, OK_FLAG, OK_FLAG, OK_USER
;               H         I         J        K          L        M        N
        .byte   OK_FLAG,  OK_FLAG,  OK_NONE, OK_NONE,   OK_FLAG, OK_NONE, OK_LINES
;               O         P         Q          R        S          T
        .byte   OK_FLAG,  OK_PAGE,  OK_STRING, OK_FLAG, OK_STRING, OK_TABS
;               U         V         W        X          Y        Z
        .byte   OK_FLAG,  OK_FLAG,  OK_FLAG, OK_NONE,   OK_NONE, OK_FLAG

; 0FFh for the options that make a character transfer
;               A B C D    E    F    G H    I    J K L    M N
text_options:
        .byte   0,0xFF,0,0xFF,0xFF,0xFF,0,0xFF,0xFF,0,0,0xFF,0,0xFF
;               O P    Q    R S    T    U    V W X Y Z
        .byte   0,0xFF,0xFF,0,0xFF,0xFF,0xFF,0,0,0,0,0xFF

sub_fcb:
        .byte   1
        .ascii  "$$$     SUB"
        .space  FCB_SEQ_SIZE - 12

t_temp:         .ascii  "$$$"
t_com:          .ascii  "COM"
t_hex:          .ascii  "HEX"

m_prompt:       .ascii  "\r\n*$"
m_newline:      .ascii  "\r\n$"
m_copying:      .ascii  "\r\nCOPYING -$"
m_version:      .ascii  "\r\nRequires CP/M 2.0 or new for operation\r\n$"
m_aborted:      .ascii  "\r\nABORTED$"
m_parameter:    .ascii  "\r\nERROR: BAD PARAMETER$"
m_close:        .ascii  "\r\nCANNOT CLOSE DESTINATION FILE$"
m_cannot_write: .ascii  "\r\nCANNOT WRITE$"
m_ro_question:  .ascii  "\r\nDESTINATION IS R/O, DELETE (Y/N)?$"
m_not_deleted:  .ascii  "\r\n** NOT DELETED **$"
m_read:         .ascii  "\r\nDISK READ ERROR$"
m_write:        .ascii  "\r\nDISK WRITE ERROR$"
m_format:       .ascii  "\r\nINVALID FORMAT$"
m_separator:    .ascii  "\r\nINVALID SEPARATOR$"
m_user:         .ascii  "\r\nINVALID USER NUMBER$"
m_no_dir:       .ascii  "\r\nNO DIRECTORY SPACE$"
m_no_file:      .ascii  "\r\nNO FILE$"
m_not_source:   .ascii  "\r\nNOT A CHARACTER SOURCE$"
m_quit:         .ascii  "\r\nQUIT NOT FOUND$"
m_start:        .ascii  "\r\nSTART NOT FOUND$"
m_reader:       .ascii  "\r\nREADER STOPPING$"
m_destination:  .ascii  "\r\nUnrecognized Destination$"
m_verify:       .ascii  "\r\nVERIFY ERROR$"
m_hex_digit:    .ascii  "\r\nINVALID DIGIT$"
m_hex_sum:      .ascii  "\r\nChecksum error$"
m_hex_long:     .ascii  "\r\nRecord Too Long$"
m_hex_correct:  .ascii  "\r\nCORRECT ERROR, TYPE RETURN OR CTRL-Z$"
m_hex_end:      .ascii  "\r\nUNEXPECTED END OF HEX FILE$"

; ---------------------------------------------------------------- variables

base_user:      .byte   0               ; the user PIP was started in
base_disk:      .byte   0
buf_top:        .word   0               ; end of the memory buffer
buf_start:      .word   0
cmd_sp:         .word   0               ; stack at the start of the command
parsing_dest:   .byte   0
source_count:   .byte   0
pool_ptr:       .word   0
opt_slot:       .word   0
opt_kind:       .byte   0
number_value:   .word   0
multi_file:     .byte   0               ; PIP d:=afn
char_mode:      .byte   0               ; the text path for every source
verify:         .byte   0               ; [V] anywhere
overwrite:      .byte   0               ; [W] anywhere
match_end:      .word   0
match_next:     .word   0
tmp_active:     .byte   0               ; NAME.$$$ exists and goes on failure
saved_iobyte:   .byte   0
iob_changed:    .byte   0
out_vector:     .word   0
out_ptr:        .word   0               ; next free byte in the buffer
out_record:     .word   0               ; next record of NAME.$$$
verify_record:  .word   0
flush_end:      .word   0
src_index:      .byte   0               ; next byte of SRCREC
src_attr:       .byte   0               ; ATTR_RO, ATTR_SYS of the source
abort_ok:       .byte   0
last_text:      .byte   0               ; the last source ended as text
pending_lf:     .byte   0
lf_given:       .byte   0
start_pending:  .byte   0
quit_active:    .byte   0
quit_missing:   .byte   0
window_count:   .byte   0
column:         .byte   0
line_start:     .byte   0
line_no:        .word   0
page_first:     .byte   0
page_line:      .byte   0
num_pad:        .byte   0
num_started:    .byte   0
hex_state:      .byte   0
hex_ptr:        .word   0
hex_sum:        .byte   0
hex_nibble:     .byte   0
hex_high:       .byte   0
hex_bytes:      .byte   0
hex_len:        .byte   0
hex_type:       .byte   0

; Working areas past the end of the file
bss_start:
STACK_TOP       .equ    bss_start + STACK_SIZE
LINEBUF         .equ    STACK_TOP               ; F_READLINE: size, count, text
LINE_TEXT       .equ    LINEBUF + 2
DEST_OPND       .equ    LINE_TEXT + LINE_MAX + 2
SOURCE_OPNDS    .equ    DEST_OPND + OPND_SIZE
STRPOOL         .equ    SOURCE_OPNDS + OPND_SIZE * MAX_SOURCES
SRC_FCB         .equ    STRPOOL + STRPOOL_SIZE
TMP_FCB         .equ    SRC_FCB + FCB_SIZE      ; NAME.$$$
DST_FCB         .equ    TMP_FCB + FCB_SIZE      ; NAME.TYP
REN_FCB         .equ    DST_FCB + FCB_SIZE
SUB_FCB         .equ    REN_FCB + FCB_SIZE
SRCREC          .equ    SUB_FCB + FCB_SIZE      ; a text source's record
VERBUF          .equ    SRCREC + RECORD_SIZE    ; a record read back for [V]
DIRBUF          .equ    VERBUF + RECORD_SIZE    ; search results
WINDOW          .equ    DIRBUF + RECORD_SIZE
HEXBUF          .equ    WINDOW + WINDOW_SIZE
BSS_END         .equ    HEXBUF + HEXBUF_SIZE    ; then names, then the buffer
