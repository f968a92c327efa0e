; Shows what the command processor handed over, then returns with RET:
;
;   FCB=<the 36 bytes at 0x5C..0x7F in hex>
;   TAIL=<length> [<the tail>] AFTER=<the byte after the tail>
;   DRV=<function 25> CDISK=<byte at 0x0004> USER=<function 32> RET=<return address>

        .include "cpm.inc"

        ld      (entry_sp),sp
        ld      de,m_fcb
        call    pstr
        ld      hl,DEFAULT_FCB
        ld      b,FCB_SIZE
fcb_byte:
        ld      a,(hl)
        call    phex
        inc     hl
        djnz    fcb_byte
        ld      de,m_tail
        call    pstr
        ld      a,(DEFAULT_DMA)
        ld      b,a
        call    phex
        ld      a,' '
        call    pchar
        ld      a,'['
        call    pchar
        ld      hl,DEFAULT_DMA+1
        ld      a,b
        or      a
        jr      z,tail_end
tail_char:
        ld      a,(hl)
        call    pchar
        inc     hl
        djnz    tail_char
tail_end:
        push    hl
        ld      de,m_after
        call    pstr
        pop     hl
        ld      a,(hl)

        call    phex
        ld      de,m_drv
        call    pstr
        ld      c,F_CURDISK
        call    BDOS
        call    phex
        ld      de,m_cdisk
        call    pstr
        ld      a,(CDISK)
        call    phex
        ld      de,m_user
        call    pstr
        ld      e,0xFF
        ld      c,F_USER
        call    BDOS
        call    phex
        ld      de,m_ret
        call    pstr
        ld      hl,(entry_sp)
        ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ld      a,d
        call    phex
        ld      a,e
        call    phex
        ld      de,m_end
        call    pstr
        ld      sp,(entry_sp)
        ret

        .include "conio.inc"

m_fcb:          .ascii  "FCB=$"
m_tail:         .ascii  "\r\nTAIL=$"
m_after:        .ascii  "] AFTER=$"
m_drv:          .ascii  "\r\nDRV=$"
m_cdisk:        .ascii  " CDISK=$"
m_user:         .ascii  " USER=$"
m_ret:          .ascii  " RET=$"
m_end:          .ascii  "\r\n$"
entry_sp:       .word   0
