; Console functions through the BDOS, fed by keys typed ahead on standard
; input: line editing (function 10), console input and status, direct I/O,
; TAB expansion and the column count, the ^S pause; plus the return
; conventions, a caller stack that is almost full, and IX, IY and the
; alternate registers kept across every call the program makes.

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack
        call    t_setregs               ; checked at the end, after every call

; version, and what unknown functions give: A = L = B = H = 0
        call    t_msg
        .ascii  "FN ALBH$"
        ld      c,F_VERSION
        call    regs
        ld      c,41
        call    regs
        ld      c,38
        call    regs
        ld      c,39
        call    regs
        ld      c,0xFF
        call    regs
        call    t_crlf

; a caller with its stack at (0006): the BDOS may only push into the bytes
; below its entry
        ld      (savesp),sp
        ld      sp,(BDOS_VECTOR+1)
        ld      c,F_VERSION
        call    BDOS
        ld      de,smsg
        ld      c,F_PRINT
        call    BDOS
        ld      sp,(savesp)
        call    t_crlf

; TAB to the next multiple of 8; function 6 output leaves the column alone
        ld      de,tabmsg
        ld      c,F_PRINT
        call    BDOS
        ld      e,'a'
        ld      c,F_CONOUT
        call    BDOS
        ld      e,'x'
        ld      c,F_DIRIO
        call    BDOS
        ld      e,'y'
        ld      c,F_DIRIO
        call    BDOS
        ld      e,9
        ld      c,F_CONOUT
        call    BDOS
        ld      e,'|'
        ld      c,F_CONOUT
        call    BDOS
        call    t_crlf

; IOBYTE, reader
        call    t_msg
        .ascii  "IO $"
        ld      e,0x95
        ld      c,F_SETIOB
        call    BDOS
        ld      c,F_GETIOB
        call    BDOS
        call    t_ahex
        .ascii  "IOBYTE=$"
        ld      e,0
        ld      c,F_SETIOB
        call    BDOS
        ld      c,F_RDRIN
        call    BDOS
        call    t_ahex
        .ascii  "READER=$"
        ld      e,'L'
        ld      c,F_LSTOUT
        call    BDOS
        ld      e,'P'
        ld      c,F_PUNOUT
        call    BDOS
        call    t_crlf

; the line editor, one line per case (see the test for the keys)
        ld      b,12
ed1:    push    bc
        ld      a,80
        call    line
        pop     bc
        djnz    ed1
        ld      a,3                     ; full after 3: ends without CR
        call    line
        ld      a,80
        call    line

; console input: printable echoed, controls not, TAB expanded
        call    t_msg
        .ascii  "IN $"
        ld      b,3
in1:    push    bc
        ld      c,F_CONIN
        call    BDOS
        ld      (tmp),a
        ld      a,'='
        call    t_chr
        ld      a,(tmp)
        call    t_hexsp
        pop     bc
        djnz    in1
        call    t_crlf
; status with a key waiting, direct input takes it without echo
        call    t_msg
        .ascii  "ST ALBH$"
        ld      c,F_CONST
        call    regs
        ld      e,0xFF
        ld      c,F_DIRIO
        call    BDOS
        call    t_ahex
        .ascii  " DIRIO=$"
; ^S and the key after it are swallowed by the output that saw them
        ld      de,pmsg
        ld      c,F_PRINT
        call    BDOS
        ld      c,F_CONIN
        call    BDOS
        call    t_msg
        .ascii  " CONIN=$"
        call    t_hex
        call    t_crlf

; file calls too, then the registers
        ld      de,fself
        ld      c,F_OPEN
        call    BDOS
        ld      de,fself
        ld      c,F_READ
        call    BDOS
        ld      de,fself
        ld      c,F_FIRST
        call    BDOS
        ld      c,F_NEXT
        call    BDOS
        ld      de,fself
        ld      c,F_SIZE
        call    BDOS
        ld      de,fself
        ld      c,F_READRAND
        call    BDOS
        ld      de,fself
        ld      c,F_CLOSE
        call    BDOS
        call    t_regs
        jp      t_end

; C = function: call it with A, HL, B not 0; print " function=" A L B H
regs:   push    hl
        ld      l,c
        ld      h,0
        call    t_sp
        call    t_dec16
        ld      a,'='
        call    t_chr
        pop     hl
        ld      a,0x77
        ld      hl,0x7777
        ld      b,a
        call    BDOS
        call    t_hex

        ld      a,l
        call    t_hex
        ld      a,b
        call    t_hex
        ld      a,h
        jp      t_hex

; A = buffer size: prompt "> ", read a line, show count and bytes
line:   ld      (lbuf),a
        call    t_msg
        .ascii  "> $"
        ld      de,lbuf
        ld      c,F_READLINE
        call    BDOS
        call    t_msg
        .ascii  "[$"
        ld      a,(lbuf+1)
        call    t_hex
        ld      a,':'
        call    t_chr
        ld      hl,lbuf+2
        ld      a,(lbuf+1)
        or      a
        jr      z,ln2
        ld      b,a
ln1:    ld      a,(hl)
        call    t_hex
        inc     hl
        djnz    ln1
ln2:    call    t_msg
        .ascii  "]$"
        jp      t_crlf

        .include "bdos_testlib.inc"

smsg:   .ascii  " LOW STACK $"
tabmsg: .ascii  "ab\tc|\r\n\t|$"
pmsg:   .ascii  "PAUSE$"
fself:  .byte   0
        .ascii  "BCON    COM"
        .space  24
savesp: .word   0
tmp:    .byte   0
lbuf:   .space  90
        .space  128
stack:
