; Memory, entry points and registers the way real CP/M programs use them,
; chosen by the digit after the command name:
;   1 with no key typed, direct console input (6) and status (11) give 0;
;     then the BIOS through the jump table at word(0001): CONOUT, CONST
;     until a key comes and CONIN, as Turbo Pascal calls them; then HOME,
;     SELDSK, SETSEC, SETDMA and READ
;     as disk utilities do (HOME with BC holding something else), the BDOS's
;     first record read from the system track compared with memory at
;     word(0006) - 6; IX, IY and the alternate registers afterwards
;   2 the stack at word(0006), as MBASIC-style programs set it: file calls
;     from there, IX, IY and the alternate registers after them, then the
;     whole CCP area (word(0006) - 0806h up to the BDOS) and the stack
;     overwritten and a warm boot by JP 0
;   3 just says it is back, with the drive/user byte and the CCP's first
;     byte
;   4 drive B: logged in, then its directory changed behind the BDOS (a
;     disk swapped, as far as the BDOS can tell) and the ways a program
;     makes the drive writable again before it writes there: function 13
;     and a select, function 37 for B:, and function 37 after function 28;
;     the R/O vector after each, and make, write and close of a new file
;   5 function 14 with E = 0FFh, a drive that is not there like any other:
;     the Select error, whose key warm boots; "NOT REACHED" and function 25
;     would show that it went on
;   6 console edges: TABs through functions 9 and 2 from odd columns and
;     after BS and CR; function 10 with room for 1 character (the line ends
;     by itself after it) and for 255 (the byte after the buffer untouched)
; Every case ends with a warm boot by JP 0, so the test types at a prompt.

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack
        call    t_setregs
        ld      a,(DEFAULT_DMA+2)
        cp      '1'
        jp      z,c1
        cp      '2'
        jp      z,c2
        cp      '3'
        jp      z,c3
        cp      '4'
        jp      z,c4
        cp      '5'
        jp      z,c5
        cp      '6'
        jp      z,c6
        ; falls through to done
done:   call    t_crlf
        jp      WBOOT_VECTOR

; BIOS entry offsets from word(0001), the WBOOT entry
B_CONST         .equ    0x03
B_CONIN         .equ    0x06
B_CONOUT        .equ    0x09
B_HOME          .equ    0x15
B_SELDSK        .equ    0x18
B_SETSEC        .equ    0x1E
B_SETDMA        .equ    0x21
B_READ          .equ    0x24

c1:     ld      e,0xFF
        ld      c,F_DIRIO
        call    BDOS
        call    t_ahex
        .ascii  "DIRIO=$"
        ld      c,F_CONST
        call    BDOS
        call    t_ahex
        .ascii  "CONST=$"
        ld      hl,bmsg
c1a:    ld      c,(hl)
        inc     c
        dec     c
        jr      z,c1b
        push    hl
        ld      a,B_CONOUT
        call    bios
        pop     hl
        inc     hl
        jr      c1a
; nothing through the BDOS until the key is read: its output would take
; the key into its own look-ahead
c1b:    ld      a,B_CONST
        call    bios
        or      a
        jr      z,c1b
        push    af
        ld      a,B_CONIN
        call    bios
        pop     bc
        push    af
        ld      a,b
        call    t_ahex
        .ascii  "CONST=$"
        pop     af
        call    t_ahex
        .ascii  "CONIN=$"
        ld      c,0
        ld      e,0
        ld      a,B_SELDSK
        call    bios
        ld      a,h
        or      l
        call    t_msg
        .ascii  "SELDSK=$"
        ld      a,'+'
        jr      nz,c1c
        ld      a,'-'
c1c:    call    t_chr
        call    t_sp
; the system tracks are not skewed: physical sector 18 of track 0 holds
; the BDOS's first 128 bytes
        ld      bc,0x0105               ; anything: HOME takes no argument
        ld      a,B_HOME
        call    bios
        ld      bc,18
        ld      a,B_SETSEC
        call    bios
        ld      bc,secbuf
        ld      a,B_SETDMA
        call    bios
        ld      a,B_READ
        call    bios
        call    t_ahex
        .ascii  "READ=$"
        ld      hl,(BDOS_VECTOR+1)
        ld      de,-6
        add     hl,de
        ld      de,secbuf
        ld      b,128
c1d:    ld      a,(de)
        cp      (hl)
        jr      nz,c1e
        inc     hl
        inc     de
        djnz    c1d
c1e:    ld      a,b
        call    t_ahex
        .ascii  "UNLIKE=$"              ; bytes left when a byte differed
        call    t_regs
        jp      done

; A = offset from word(0001): call that BIOS entry with BC and DE as given
bios:   push    hl
        ld      hl,(WBOOT_VECTOR+1)
        add     a,l
        ld      l,a
        jr      nc,bios1
        inc     h
bios1:  ex      (sp),hl
        ret

c2:     ld      sp,(BDOS_VECTOR+1)
        ld      de,fdat
        ld      c,F_DELETE
        call    BDOS
        ld      de,fdat
        ld      c,F_MAKE
        call    BDOS
        call    t_ahex
        .ascii  "MAKE=$"
        ld      hl,DEFAULT_DMA
        ld      b,RECORD_SIZE
c2a:    ld      (hl),b
        inc     hl
        djnz    c2a
        ld      de,fdat
        ld      c,F_WRITE
        call    BDOS
        call    t_ahex
        .ascii  "WRITE=$"
        ld      hl,1
        ld      (fdat+FCB_R0),hl
        ld      de,fdat
        ld      c,F_WRITEZF
        call    BDOS
        call    t_ahex
        .ascii  "WRITEZF=$"
        ld      de,fdat
        ld      c,F_CLOSE
        call    BDOS
        call    t_ahex
        .ascii  "CLOSE=$"
        xor     a
        ld      (fdat+FCB_EX),a
        ld      (fdat+FCB_CR),a
        ld      de,fdat
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      de,fdat
        ld      c,F_READ
        call    BDOS
        call    t_ahex
        .ascii  "READ=$"
        ld      a,(DEFAULT_DMA+5)
        call    t_ahex
        .ascii  "BYTE5=$"
        ld      de,fdat
        ld      c,F_SIZE
        call    BDOS
        ld      a,(fdat+FCB_R0)
        call    t_ahex
        .ascii  "SIZE=$"
        ld      de,fdat2
        ld      c,F_RENAME
        call    BDOS
        call    t_ahex
        .ascii  "REN=$"
        ld      de,fdat2+FCB_NEWNAME
        ld      c,F_DELETE
        call    BDOS
        call    t_ahex
        .ascii  "ERA=$"
        ld      c,F_RESETDISK
        call    BDOS
        ld      e,0
        ld      c,F_SELECT
        call    BDOS
        call    t_regs
        call    t_crlf
; the CCP area is the program's now, and so is the stack below word(0006)
        ld      hl,(BDOS_VECTOR+1)
        ld      de,-0x806
        add     hl,de
        ld      bc,0x806
c2b:    ld      (hl),0xED               ; ED ED: stops the machine if run
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,c2b
        ld      b,0
c2c:    push    hl
        djnz    c2c
        jp      WBOOT_VECTOR

c3:     call    t_msg
        .ascii  "BACK $"
        ld      a,(CDISK)
        call    t_ahex
        .ascii  "CDISK=$"
        ld      hl,(BDOS_VECTOR+1)
        ld      de,-0x806
        add     hl,de
        ld      a,(hl)
        call    t_msg
        .ascii  "CCP=$"                 ; its first byte, reloaded
        call    t_hex
        jp      done

c4:     ld      e,1
        ld      c,F_SELECT
        call    BDOS
        call    swap
        ld      c,F_RESETDISK
        call    BDOS
        ld      e,1
        ld      c,F_SELECT
        call    BDOS
        ld      a,'1'
        call    newfile
        call    swap
        ld      de,2
        ld      c,F_RESETDRV
        call    BDOS
        ld      a,'2'
        call    newfile
        ld      c,F_WRPROT
        call    BDOS
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "WRPROT RO=$"
        ld      de,2
        ld      c,F_RESETDRV
        call    BDOS
        ld      a,'3'
        call    newfile
        ld      e,0
        ld      c,F_SELECT
        call    BDOS
        jp      done

c5:     ld      e,0xFF
        ld      c,F_SELECT
        call    BDOS
        call    t_msg
        .ascii  "NOT REACHED $"
        ld      c,F_CURDISK
        call    BDOS
        call    t_hex
        jp      done

c6:     ld      de,tabs
        ld      c,F_PRINT
        call    BDOS
        ld      hl,tabs2
c6a:    ld      e,(hl)
        inc     e
        dec     e
        jr      z,c6b
        push    hl
        ld      c,F_CONOUT
        call    BDOS
        pop     hl
        inc     hl
        jr      c6a
c6b:    ld      a,1
        call    line
        ld      a,255
        call    line
        jp      done

; A = room: function 10 into lbuf, then [count:first last guard]
line:   ld      (lbuf),a
        ld      a,0x55
        ld      (lbuf+257),a
        ld      de,lbuf
        ld      c,F_READLINE
        call    BDOS
        call    t_msg
        .ascii  "[LEN=$"
        ld      a,(lbuf+1)
        call    t_hexsp
        ld      a,(lbuf+2)
        call    t_ahex
        .ascii  "FIRST=$"
        ld      hl,lbuf+1
        ld      e,(hl)
        ld      d,0
        add     hl,de
        ld      a,(hl)
        call    t_ahex
        .ascii  "LAST=$"
        ld      a,(lbuf+257)
        call    t_msg
        .ascii  "GUARD=$"
        call    t_hex
        ld      a,']'
        call    t_chr
        jp      t_crlf

; a changed directory on B: record 1 rewritten through the BIOS with a
; byte of a free entry different, then a search that reads all of it;
; prints the R/O vector
swap:   ld      c,1
        ld      hl,secbuf
        call    t_dirread
        ld      hl,secbuf+40
        inc     (hl)
        ld      c,1
        call    BIOS_WRITE
        ld      de,fnone
        ld      c,F_FIRST
        call    BDOS
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "CHANGED RO=$"
        ret

; A = digit: B:NEWn.DAT made, one record written, closed; the three
; results and the R/O vector after
newfile:
        ld      (fnew+4),a
        ld      hl,fnew+12
        ld      b,24
nw1:    ld      (hl),0
        inc     hl
        djnz    nw1
        ld      de,fnew
        call    t_mkfile
        ld      c,F_ROVEC
        call    BDOS
        call    t_hlhex
        .ascii  "RO=$"
        ret


        .include "bdos_testlib.inc"

bmsg:   .ascii  "BIOS "
        .byte   0
fdat:   .byte   0
        .ascii  "LOW     DAT"
        .space  24
fdat2:  .byte   0
        .ascii  "LOW     DAT"
        .space  4
        .byte   0
        .ascii  "MOVED   DAT"
        .space  8
tabs:   .ascii  "a\tb\tcde\tfghijkl\tmnopqrs\t12345678\t.\r\n"
        .ascii  "1234567\t|$"
tabs2:  .byte   'x', 9, '|', 8, 8, 9, '#', 13, 9, '!', 13, 10, 0
lbuf:   .space  258
fnone:  .byte   0
        .ascii  "NONE    DAT"
        .space  24
fnew:   .byte   0
        .ascii  "NEWn    DAT"
        .space  24
secbuf: .space  128
        .space  128
stack:
