; DUMP file: the file in hexadecimal and as text, 16 bytes a line.
;
;   A>DUMP HELLO.COM
;   000000: 11 30 01 0E 09 CD 05 00 3A 80 00 B7 C8 47 11 45  .0......:....G.E
;
; The command processor has already parsed the name into the FCB at 0x005C.
; A key pressed stops the listing.

        .include "cpm.inc"

FCB             .equ    DEFAULT_FCB

        ld      sp,stack_top
        ld      a,(FCB+FCB_NAME)
        cp      ' '
        ld      de,m_usage
        jp      z,done
        ld      hl,FCB+FCB_NAME     ; one file, no wildcards
        ld      b,FILENAME_LEN
check:
        ld      a,(hl)
        cp      '?'
        jp      z,done
        inc     hl
        djnz    check
        ld      de,FCB
        ld      c,F_OPEN
        call    BDOS
        inc     a
        ld      de,m_nofile
        jp      z,done
        xor     a
        ld      (FCB+FCB_CR),a
        ld      hl,0
        ld      (record),hl
next_record:
        ld      de,DEFAULT_DMA
        ld      c,F_SETDMA
        call    BDOS
        ld      de,FCB
        ld      c,F_READ
        call    BDOS
        or      a
        ld      de,m_end
        jp      nz,done
        ld      hl,DEFAULT_DMA
next_line:
        push    hl
        ; offset = record * 128 + position in the record, six digits
        ld      hl,(record)
        srl     h
        rr      l
        push    af
        call    phex_hl
        pop     af                  ; carry = low bit of the record number
        pop     hl
        push    hl
        ld      a,l                 ; 1xxxxxxx: 0x80 + position
        rla                         ; xxxxxxxc
        rrca                        ; cxxxxxxx
        call    phex
        ld      a,':'
        call    pchar
        pop     hl
        push    hl
        ld      b,16
hex_byte:
        ld      a,' '
        call    pchar
        ld      a,(hl)
        call    phex
        inc     hl
        djnz    hex_byte
        ld      a,' '
        call    pchar
        ld      a,' '
        call    pchar
        pop     hl
        ld      b,16
text_byte:
        ld      a,(hl)
        cp      ' '
        jr      c,dot
        cp      DEL
        jr      c,show
dot:
        ld      a,'.'
show:
        call    pchar
        inc     hl
        djnz    text_byte
        call    pcrlf
        ld      c,F_CONST           ; a key stops it
        push    hl
        call    BDOS
        pop     hl
        or      a
        jr      nz,stopped
        ld      a,l
        or      a                   ; 0x0100: the record is done
        jr      nz,next_line
        ld      hl,(record)
        inc     hl
        ld      (record),hl
        jr      next_record
stopped:
        ld      c,F_CONIN
        call    BDOS
        ld      de,m_stopped
done:
        call    pstr
        jp      WBOOT_VECTOR

        .include "conio.inc"

; The command processor has ended the command line; every line printed
; here ends with CR LF.
m_usage:        .ascii  "Usage: DUMP file (one name, no wildcards)\r\n$"
m_nofile:       .ascii  "NO FILE\r\n$"
m_end:          .ascii  "$"
m_stopped:      .ascii  "(stopped)\r\n$"

record:         .word   0
                .space  64
stack_top:
