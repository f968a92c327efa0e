; BDOS: the CP/M 2.2 system calls, linked at 0xEC00 and entered at 0xEC06.
;
; Register use: every entry saves IX and IY and restores them on the way
; out; the alternate registers are never touched.  Results go back in A = L
; and B = H.
;
; Working state lives in this image only (never in the CCP area), and the
; image as assembled is the initial state: a warm boot reloads it from the
; system tracks, so every variable below starts at its assembled value.
;
; Inside the file functions IX points at the caller's FCB.  During a file
; call FCB byte 0 holds the user number (so that directory entries compare
; byte for byte); the drive code is put back on the way out.  Bit 7 of S2 in
; an open FCB means "not written since it was opened": close skips the
; directory write while it is set.

        .include "machine.inc"

        .org    0
        .space  6                       ; 0xEC00-0xEC05: callers' stacks run into these

; ---------------------------------------------------------------- entry
bdos:   ld      (usersp),sp
        ld      sp,stacktop
        push    ix
        push    iy
        ld      (info),de
        push    de
        pop     ix
        ld      hl,0
        ld      (retval),hl
        xor     a
        ld      (resel),a
        ld      a,c
        ld      (funcno),a
        call    dispatch
bdexit: ld      a,(resel)
        or      a
        jr      z,bx1
        ld      hl,(info)
        ld      a,(fcbdr)
        ld      (hl),a
bx1:    pop     iy
        pop     ix
        ld      hl,(retval)
        ld      a,l
        ld      b,h
        ld      sp,(usersp)
        ret

; A = error code: leave the function at once with that result
retfail:
        ld      (retval),a
        ld      sp,stacktop-4
        jr      bdexit

dispatch:
        cp      41
        ret     nc                      ; unknown functions return 0
        ld      hl,functab
        add     a,a
        call    addhla
        ld      a,(hl)
        inc     hl
        ld      h,(hl)
        ld      l,a
        jp      (hl)

functab:
        .word   0,   f1,  f2,  f3,  f4,  f5,  f6,  f7
        .word   f8,  f9,  f10, f11, f12, f13, f14, f15
        .word   f16, f17, f18, f19, f20, f21, f22, f23
        .word   f24, f25, f26, f27, f28, f29, f30, f31
        .word   f32, f33, f34, f35, f36, f37, fnone, fnone
        .word   f34

; ---------------------------------------------------------------- console

; 1: console input with echo of printable characters, CR, LF, BS and TAB
f1:     call    conin
        ld      (retval),a
        ld      c,a
        cp      ' '
        jr      nc,f1echo
        ld      hl,echoctl
        ld      b,4
f1a:    cp      (hl)
        jr      z,f1echo
        inc     hl
        djnz    f1a
        ret
f1echo: jp      outch
echoctl: .byte  13,10,9,8

f2:     ld      c,e
        jp      outch

f3:     call    BIOS_READER
        jr      seta

f4:     ld      c,e
        jp      BIOS_PUNCH

f5:     ld      c,e
        jp      BIOS_LIST

; 6: direct console I/O.  E = 0FFh: a key if one is ready (no echo), else 0.
; Anything else goes straight to the console.
f6:     ld      a,e
        inc     a
        jr      nz,f6out
        ld      a,(kbchar)
        or      a
        jr      nz,f6key
        call    BIOS_CONST
        or      a
        ret     z
f6key:  call    conin
        jr      seta
f6out:  ld      c,e
        jp      BIOS_CONOUT

f7:     ld      a,(IOBYTE)
        jr      seta

f8:     ld      a,e
        ld      (IOBYTE),a
        ret

f9:     ex      de,hl
        jp      prstr

f11:    call    conbrk
        jr      seta

f12:    ld      a,0x22
seta:   ld      (retval),a
fnone:  ret

; 10: read a line into the buffer at IX (byte 0 size, byte 1 count)
f10:    ld      a,(column)
        ld      (startcol),a
rdnew:  ld      (ix+1),0
        push    ix
        pop     iy
        inc     iy
        inc     iy                      ; IY: where the next character goes
rdloop: call    conin
        cp      13
        jr      z,rdend
        cp      10
        jr      z,rdend
        cp      8
        jr      z,rdbs
        cp      0x7F
        jr      z,rddel
        cp      0x18
        jr      z,rdkill
        cp      0x15
        jr      z,rdline
        cp      0x12
        jr      z,rdretype
        cp      5
        jr      z,rdphys
        cp      0x10
        jr      z,rdprint
        cp      3
        jr      nz,rdstore
        ld      b,(ix+1)
        inc     b
        dec     b
        jp      z,WBOOT_VECTOR          ; ^C as the first key
rdstore:
        ld      (iy+0),a
        inc     iy
        inc     (ix+1)
        call    showc
        ld      a,(ix+1)
        cp      (ix+0)
        jr      c,rdloop
rdend:  ld      c,13                    ; CR only: the cursor stays on the line
        jp      outch

rdphys: call    crlf
        jr      rdloop

rdprint:
        ld      hl,listcp
        ld      a,(hl)
        xor     1
        ld      (hl),a
        jr      rdloop

rddel:  call    rmlast                  ; teletype rubout: echo what goes
        jr      c,rdloop
        call    showc
        jr      rdloop

rdkill: ld      a,(startcol)
        call    bsto
        jr      rdnew

rdline: call    hashnl
        jr      rdnew

rdretype:
        call    hashnl
        call    retype
        jr      rdloop

; backspace: find the column the shortened line ends at by retyping it
; without output, then rub out back to there
rdbs:   call    rmlast
        jr      c,rdloop
        ld      hl,quiet
        inc     (hl)
        ld      a,(column)
        push    af
        ld      a,(startcol)
        ld      (column),a
        call    retype
        ld      hl,quiet
        dec     (hl)
        pop     bc
        ld      hl,column
        ld      a,(hl)
        ld      (hl),b
        call    bsto
        jp      rdloop

; drop the last character of the line: A = it, carry if the line was empty
rmlast: ld      a,(ix+1)
        sub     1
        ret     c
        ld      (ix+1),a
        dec     iy
        ld      a,(iy+0)
        ret

; A = column: rub out characters until the cursor is back there
bsto:   ld      hl,column
        cp      (hl)
        ret     nc
        push    af
        ld      c,8
        call    outch
        ld      c,' '
        call    outch
        ld      c,8
        call    outch
        pop     af
        jr      bsto

; '#', new line, and blanks up to the column the input started at
hashnl: ld      c,'#'
        call    outch
        call    crlf
hn1:    ld      a,(column)
        ld      hl,startcol
        cp      (hl)
        ret     nc
        ld      c,' '
        call    outch
        jr      hn1

; show the buffered line again
retype: push    ix
        pop     hl
        inc     hl
        ld      b,(hl)
rt1:    inc     hl
        ld      a,b
        or      a
        ret     z
        push    bc
        push    hl
        ld      a,(hl)
        call    showc
        pop     hl
        pop     bc
        dec     b
        jr      rt1

; A = character as the line editor shows it: controls as ^X
showc:  ld      c,a
        cp      9
        jr      z,outch
        cp      ' '
        jr      nc,outch
        push    bc
        ld      c,'^'
        call    outch
        pop     bc
        ld      a,c
        add     a,0x40
        ld      c,a
        jr      outch

; next key: the one held back by the break check, else the BIOS's
conin:  ld      hl,kbchar
        ld      a,(hl)
        ld      (hl),0
        or      a
        ret     nz
        call    BIOS_CONIN
        and     0x7F
        ret

; A = 1 if a key is waiting.  ^S pauses until the next key (^C then warm
; boots); any other key is kept for the next console input.
conbrk: ld      a,(kbchar)
        or      a
        jr      nz,cb2
        call    BIOS_CONST
        or      a
        ret     z
        call    BIOS_CONIN
        and     0x7F
        cp      0x13
        jr      nz,cb1
        call    BIOS_CONIN
        and     0x7F
        cp      3
        jp      z,WBOOT_VECTOR
        xor     a
        ret
cb1:    ld      (kbchar),a
cb2:    ld      a,1
        ret

crlf:   ld      c,13
        call    outch
        ld      c,10
        jr      outch

; HL -> '$'-terminated text
prstr:  ld      a,(hl)
        cp      '$'
        ret     z
        push    hl
        ld      c,a
        call    outch
        pop     hl
        inc     hl
        jr      prstr

; C = character to the console, TAB expanded to the next multiple of 8
outch:  ld      a,c
        cp      9
        jr      nz,rawout
oc1:    ld      c,' '
        call    rawout
        ld      a,(column)
        and     7
        jr      nz,oc1
        ret

; C = character: break check, console, printer echo, column count.  With
; quiet set only the column moves.  Keeps BC.
rawout: ld      a,(quiet)
        or      a
        jr      nz,ro1
        push    bc
        call    conbrk
        pop     bc
        push    bc
        call    BIOS_CONOUT
        pop     bc
        ld      a,(listcp)
        or      a
        jr      z,ro1
        push    bc
        call    BIOS_LIST
        pop     bc
ro1:    ld      hl,column
        ld      a,c
        cp      0x7F
        ret     z
        cp      ' '
        jr      c,ro2
        inc     (hl)
        ret
ro2:    cp      8
        jr      nz,ro3
        ld      a,(hl)
        or      a
        ret     z
        dec     (hl)
        ret
ro3:    cp      13
        ret     nz
        ld      (hl),0
        ret

; ---------------------------------------------------------------- errors

; HL -> reason: "Bdos Err On X: reason", then wait for a key (in A)
errmsg: push    hl
        ld      a,(seldrv)
        add     a,'A'
        ld      (msgdrv),a
        ld      hl,msgerr
        call    prstr
        pop     hl
        call    prstr
        jp      conin

; an error the program cannot go on from: any key warm boots
fatal:  call    errmsg
        jp      WBOOT_VECTOR

chkro:  ld      a,(seldrv)
        ld      hl,rovec
        call    tstvec
        ret     z
        ld      hl,msgro
        jr      fatal

; a write to the file at IX: drive and file must be writable
wrchk:  call    chkro
        push    ix
        pop     hl
; HL -> FCB or directory entry: File R/O error if T1' is set.  Keeps HL.
chkfro: push    hl
        ld      de,9
        add     hl,de
        bit     7,(hl)
        pop     hl
        ret     z
        ld      hl,msgfro
        jr      fatal

msgerr: .byte   13,10
        .ascii  "Bdos Err On "
msgdrv: .ascii  "A: $"
msgbad: .ascii  "Bad Sector$"
msgsel: .ascii  "Select$"
msgfro: .ascii  "File "
msgro:  .ascii  "R/O$"

; ---------------------------------------------------------------- drives

f13:    ld      hl,0
        ld      (loginvec),hl
        ld      (rovec),hl
        xor     a
        ld      (curdsk),a
        ld      l,0x80
        ld      (dma),hl
        dec     a
        ld      (seldrv),a
        ret

; 14: always through the BIOS SELDSK, with the DPB copied again (a program
; that changed the DPB selects the drive to make it count).  Going round
; the shortcut in seldisk also means E = 0FFh, the value seldrv holds for
; "none", reaches the BIOS and gives the Select error like any other drive
; that is not there.
f14:    ld      a,e
        push    af
        call    selbios
        pop     af
        ld      (curdsk),a              ; only once the drive is there
        ret

f24:    ld      hl,(loginvec)
        jr      sethl

f25:    ld      a,(curdsk)
        jp      seta

f26:    ld      (dma),de
        ret

f27:    call    seldef
        ld      hl,(alv)
        jr      sethl

f28:    ld      a,(curdsk)
        ld      hl,rovec
        jr      setvec

f29:    ld      hl,(rovec)
        jr      sethl

f31:    call    seldef
        ld      hl,(dpbaddr)
sethl:  ld      (retval),hl
        ret

f32:    ld      a,e
        inc     a
        ld      a,(user)
        jp      z,seta
        ld      a,e
        and     0x1F
        ld      (user),a
        ret

; 37: log out the drives whose bits are set in DE
f37:    ld      a,0xFF
        ld      (seldrv),a
        ld      a,e
        cpl
        ld      e,a
        ld      a,d
        cpl
        ld      d,a
        ld      hl,loginvec
        call    andvec
        inc     hl                      ; rovec follows loginvec
andvec: ld      a,(hl)
        and     e
        ld      (hl),a
        inc     hl
        ld      a,(hl)
        and     d
        ld      (hl),a
        ret

; A = drive -> HL = its bit in a drive vector
vecmask:
        ld      hl,1
        and     0x0F
        ret     z
vm1:    add     hl,hl
        dec     a
        jr      nz,vm1
        ret

; HL -> vector, A = drive: Z if the drive's bit is clear
tstvec: push    hl
        call    vecmask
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
setvec: push    hl
        call    vecmask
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

seldef: ld      a,(curdsk)
; A = drive: make it the one the disk routines work on, logging it in on
; its first use since a reset
seldisk:
        ld      hl,seldrv
        cp      (hl)
        ret     z
selbios:
        ld      (seldrv),a
        ld      hl,loginvec
        call    tstvec
        ld      e,0
        jr      z,sd1
        inc     e                       ; E bit 0 set: selected before
sd1:    ld      a,(seldrv)
        ld      c,a
        call    BIOS_SELDSK
        ld      a,h
        or      l
        jr      nz,sd2
        ld      hl,msgsel
        jp      fatal
sd2:    ld      e,(hl)
        inc     hl
        ld      d,(hl)
        ld      (xlt),de
        ld      de,7
        add     hl,de
        ld      de,dirbuf               ; DIRBUF, DPB, CSV, ALV
        ld      bc,8
        ldir
        ld      hl,(dpbaddr)
        ld      de,dpb
        ld      bc,15
        ldir
        ld      a,(seldrv)
        ld      hl,loginvec
        call    tstvec
        ret     nz
; First use: mark the directory blocks and every block a directory entry
; holds, and record the directory checksums.
        ld      a,(seldrv)
        ld      hl,loginvec
        call    setvec
        ld      hl,(dsm)
        ld      b,3
        call    shr
        inc     hl
        ld      b,h
        ld      c,l
        ld      hl,(alv)
lg1:    ld      (hl),0
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,lg1
        ld      hl,(alv)
        ld      de,(al0)
        ld      (hl),e
        inc     hl
        ld      (hl),d
        ld      a,1
        ld      (ckstore),a
        ld      hl,0xFFFF
        ld      (dcnt),hl
lg2:    call    dirnext
        jr      c,lg3
        ld      a,(hl)
        cp      0x20                    ; users 0-31 hold files; E5 is free
        jr      nc,lg2
        ld      c,1
        call    markblk
        jr      lg2
lg3:    xor     a
        ld      (ckstore),a
        ret

; ---------------------------------------------------------------- sectors

; HL = record number counted from the first track after the reserved ones:
; set track and sector
seek:   ld      de,(spt)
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
dv1:    sla     c
        rl      b
        adc     hl,hl
        sbc     hl,de
        jr      c,dv2
        inc     c
        jr      dv3
dv2:    add     hl,de
dv3:    dec     a
        jr      nz,dv1
        ret

; HL = record: seek, transfer through the caller's buffer
seekdma:
        call    seek
        ld      bc,(dma)
        jp      BIOS_SETDMA

rdsec:  call    BIOS_READ
        jr      ioerr
; C = write type
wrsec:  call    BIOS_WRITE
ioerr:  or      a
        ret     z
        ld      hl,msgbad
        call    errmsg
        cp      3
        ret     nz                      ; any other key: carry on regardless
        jp      WBOOT_VECTOR

; HL >>= B
shr:    srl     h
        rr      l
        djnz    shr
        ret

addhla: add     a,l
        ld      l,a
        ret     nc
        inc     h
        ret

; ---------------------------------------------------------------- directory

dirrecno:
        ld      hl,(dcnt)
        ld      b,2
        jr      shr

dirseek:
        call    dirrecno
        call    seek
        ld      bc,(dirbuf)
        jp      BIOS_SETDMA

rddir:  call    dirseek
        call    rdsec
        xor     a
        jr      dirck

wrdir:  call    chkro
        call    dirseek
        ld      c,1
        call    wrsec
        ld      a,1
; the checksum of the record in DIRBUF: stored when A or ckstore is set,
; else compared, a mismatch meaning the disk was changed: drive R/O
dirck:  ld      hl,ckstore
        or      (hl)
        ld      b,a
        ld      hl,(dirbuf)
        xor     a
        ld      c,128
dc1:    add     a,(hl)
        inc     hl
        dec     c
        jr      nz,dc1
        ld      c,a
        push    bc
        call    dirrecno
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
        jr      z,dc2
        ld      (hl),a
        ret
dc2:    cp      (hl)
        ret     z
        ld      a,(seldrv)
        ld      hl,rovec
        jp      setvec

; next directory entry: HL -> it, carry past the last one
dirnext:
        ld      hl,(dcnt)
        inc     hl
        ld      (dcnt),hl
        ex      de,hl
        ld      hl,(drm)
        or      a
        sbc     hl,de
        ret     c
        ld      a,e
        and     3
        call    z,rddir
        ld      a,(dcnt)
        and     3
        rrca
        rrca
        rrca
        ld      hl,(dirbuf)
        call    addhla
        or      a
        ret

; A = bytes of the FCB at IX to compare (1, 12 or 15): scan the directory
; from the start.  Found: HL -> entry, result 0-3, no carry.  Not found:
; result 0FFh, carry.  '?' in the FCB matches anything, S1 is ignored, EX
; is compared above EXM, bit 7 of every byte is ignored.  DR = '?' matches
; every entry, free ones too.
search: ld      (srchn),a
        ld      hl,0xFFFF
        ld      (dcnt),hl
searchn:
        call    dirnext
        jr      c,sfail
        ld      a,(ix+0)
        cp      '?'
        jr      z,smatch
        push    hl
        push    ix
        pop     de
        ld      a,(srchn)
        ld      b,a
        ld      c,0
sc1:    ld      a,c
        cp      13
        jr      z,sc3
        ld      a,(de)
        cp      '?'
        jr      z,sc3
        xor     (hl)
        and     0x7F
        jr      z,sc3
        ld      a,c
        cp      12
        jr      nz,snomat
        ld      a,(de)
        xor     (hl)
        push    hl
        ld      hl,exm
        or      (hl)
        and     0x1F
        cp      (hl)
        pop     hl
        jr      nz,snomat
sc3:    inc     hl
        inc     de
        inc     c
        djnz    sc1
        pop     hl
smatch: ld      a,(dcnt)
        and     3
        ld      (retval),a
        ret
snomat: pop     hl
        jr      searchn
sfail:  ld      a,0xFF
        ld      (retval),a
        ret

; open the extent the FCB names (EX, S2): copy map and record count in
openext:
        ld      a,15
        call    search
        ret     c
        ld      b,(ix+12)
        push    bc
        push    ix
        pop     de
        ld      bc,32
        ldir
        pop     bc
        ld      a,(ix+12)
        ld      (ix+12),b
        ld      (ix+13),0
        set     7,(ix+14)
        cp      b
        jr      z,op1
        ld      (ix+15),0               ; entry ends below the wanted extent
        jr      c,op1
        ld      (ix+15),0x80            ; entry goes on past it
op1:    or      a
        ret

; make a directory entry for the FCB's extent, empty.  Carry: directory full
makeext:
        ld      a,(ix+0)
        push    af
        ld      (ix+0),0xE5
        ld      a,1
        call    search
        pop     bc
        ld      (ix+0),b
        ret     c
        push    hl
        xor     a
        ld      (ix+13),a
        ld      (ix+15),a
        res     7,(ix+14)
        push    ix
        pop     hl
        ld      de,16
        add     hl,de
        ld      b,16
mk1:    ld      (hl),a
        inc     hl
        djnz    mk1
        pop     de
        push    ix
        pop     hl
        ld      bc,32
        ldir
        call    wrdir
        or      a
        ret

; write the FCB's extent back to its entry if it was written to.  The map
; takes the allocated blocks of both; EX and RC come from the FCB unless the
; entry already reaches further (so a caller may shorten RC, as the CCP does
; with $$$.SUB).  Carry: no entry (result 0FFh).
closeint:
        or      a
        bit     7,(ix+14)
        ret     nz
        ld      a,15
        call    search
        ret     c
        push    hl
        ld      de,16
        add     hl,de
        push    ix
        pop     de
        ex      de,hl
        ld      bc,16
        add     hl,bc
        ex      de,hl                   ; HL: entry map, DE: FCB map
        ld      b,16
cl1:    ld      a,(de)
        or      a
        jr      nz,cl2
        ld      a,(hl)
        ld      (de),a
cl2:    ld      (hl),a
        inc     hl
        inc     de
        djnz    cl1
        pop     iy
        ld      a,(ix+12)
        cp      (iy+12)
        jr      c,cl3
        ld      (iy+12),a
        ld      a,(ix+15)
        ld      (iy+15),a
cl3:    call    wrdir
        or      a
        ret

; ---------------------------------------------------------------- blocks

; HL -> block slot -> DE = block number, HL past the slot
getal:  ld      e,(hl)
        inc     hl
        ld      d,0
        ld      a,(dsm+1)
        or      a
        ret     z
        ld      d,(hl)
        inc     hl
        ret

; HL -> directory entry, C = 1 to mark its blocks in use, 0 to free them
markblk:
        ld      de,16
        add     hl,de
        ld      b,16
        ld      a,(dsm+1)
        or      a
        jr      z,mb1
        ld      b,8
mb1:    push    bc
        call    getal
        push    hl
        ld      a,d
        or      e
        jr      z,mb2
        ld      hl,(dsm)
        or      a
        sbc     hl,de
        call    nc,setbit
mb2:    pop     hl
        pop     bc
        djnz    mb1
        ret

; DE = block, C = 1 in use / 0 free
setbit: call    alvbit
        ld      b,a
        or      (hl)
        inc     c
        dec     c
        jr      nz,sb1
        xor     b
sb1:    ld      (hl),a
        ret

; DE = block -> HL -> its ALV byte, A = its bit (bit 7 = first).  Keeps DE.
alvbit: push    de
        ld      a,e
        and     7
        ex      de,hl
        ld      b,3
        call    shr
        ld      de,(alv)
        add     hl,de
        ld      b,a
        inc     b
        ld      a,0x80
ab1:    dec     b
        jr      z,ab2
        rrca
        jr      ab1
ab2:    pop     de
        ret

; DE = a free block, now marked in use; carry if the disk is full
allocblk:
        call    findfree
        ret     c
        ld      c,1
        jr      setbit

; DE = the first free block; carry if there is none
findfree:
        ld      de,0
ak1:    call    alvbit
        and     (hl)
        ret     z
        inc     de
        ld      hl,(dsm)
        or      a
        sbc     hl,de
        jr      nc,ak1
        ret

; the FCB's map slot for record CR: HL -> slot, DE = block, Z if none.
; blkofs = the record within the block.
mapslot:
        ld      a,(exm)
        and     (ix+12)
        ld      h,a
        ld      a,(ix+32)
        rla
        srl     h
        rra
        ld      l,a                     ; HL = (EX and EXM) * 128 + CR
        ld      a,(blm)
        and     l
        ld      (blkofs),a
        ld      a,(bsh)
        ld      b,a
        call    shr
        ld      a,(dsm+1)
        or      a
        jr      z,ms1
        add     hl,hl
ms1:    ld      de,16
        add     hl,de
        push    ix
        pop     de
        add     hl,de
        push    hl
        call    getal
        pop     hl
        ld      a,d
        or      e
        ret

; DE = block -> HL = record number of record blkofs in it
blkrec: ex      de,hl
        ld      a,(bsh)
        ld      b,a
br1:    add     hl,hl
        djnz    br1
        ld      a,(blkofs)
        or      l
        ld      l,a
        ret

; ---------------------------------------------------------------- records

; read record CR of the FCB's extent into the buffer (1: nothing there)
readcore:
        ld      a,(ix+32)
        cp      (ix+15)
        jr      nc,rdeof
        call    mapslot
        jr      z,rdeof
        call    blkrec
        call    seekdma
        call    rdsec
        jr      okret
rdeof:  ld      a,1
        jp      retfail

; write the buffer as record CR, allocating its block if needed (2: disk
; full); RC grows to cover it
writecore:
        call    mapslot
        ld      c,0
        jr      nz,wc2
        push    hl
        call    allocblk
        pop     hl
        ld      a,2
        jp      c,retfail
        ld      (hl),e
        ld      a,(dsm+1)
        or      a
        jr      z,wc1
        inc     hl
        ld      (hl),d
wc1:    ld      c,2                     ; first record of a new block
        ld      a,(funcno)
        cp      40
        call    z,zerofill
wc2:    push    bc
        call    blkrec
        call    seekdma
        pop     bc
        call    wrsec
        res     7,(ix+14)
        ld      a,(ix+32)
        inc     a
        cp      (ix+15)
        jr      c,okret
        jr      z,okret
        ld      (ix+15),a
okret:  xor     a
        ld      (retval),a
        ret

; DE = new block: write zeros to all its records (through DIRBUF, which the
; next directory scan reads again).  Keeps DE, C = 0 after.
zerofill:
        ld      a,(blkofs)
        push    af
        push    de
        ld      hl,(dirbuf)
        ld      b,128
zf1:    ld      (hl),0
        inc     hl
        djnz    zf1
        xor     a
        ld      (blkofs),a
        ld      c,2
zf2:    pop     de
        push    de
        push    bc
        call    blkrec
        call    seek
        ld      bc,(dirbuf)
        call    BIOS_SETDMA
        pop     bc
        push    bc
        call    wrsec
        pop     bc
        ld      c,0
        ld      hl,blkofs
        inc     (hl)
        ld      a,(blm)
        cp      (hl)
        jr      nc,zf2
        pop     de
        pop     af
        ld      (blkofs),a
        ret

; CR has run off the end of the extent: go on in the next one, closing this
; one first.  A = 0 reading (missing: 1, end of file), 1 writing (made;
; directory full: 1).  On failure the FCB keeps its place.
nextext:
        ld      (rwmode),a
        call    closeint
        jr      c,nxfail
        ld      c,(ix+12)
        ld      b,(ix+14)
        push    bc
        ld      a,c
        inc     a
        and     0x1F
        ld      (ix+12),a
        jr      nz,nx1
        inc     (ix+14)
nx1:    call    openext
        jr      nc,nx2
        ld      a,(rwmode)
        or      a
        ld      a,1
        jr      z,nx3
        call    newext
        jr      c,nx3
nx2:    pop     bc
        ld      (ix+32),0
        ret
nx3:    pop     bc
        ld      (ix+12),c
        ld      (ix+14),b
        jp      retfail
nxfail: ld      a,1
        jp      retfail

; a new extent for writing, only if a block is free for it.  Carry and
; A = 2 with the disk full, A = 1 with the directory full.
newext: call    findfree
        ld      a,2
        ret     c
        call    makeext
        ld      a,1
        ret

; A = 0 reading, 1 writing: the FCB at its sequential record, CR < 128
seqpos: ld      b,a
        ld      a,(ix+32)
        cp      128
        ret     c
        ld      a,b
        jr      nextext

; A = 0 reading, 1 writing: move the FCB to its random record R0-R2.
; Errors: 6 past the end of the disk, 3 current extent will not close,
; 4 (reading) no such extent, 5 (writing) no directory space for it.
randpos:
        ld      (rwmode),a
        ld      a,(ix+35)
        or      a
        ld      a,6
        jp      nz,retfail
        ld      a,(ix+33)
        rla
        ld      a,(ix+34)
        rla
        and     0x1F
        ld      c,a                     ; extent
        ld      a,(ix+34)
        rrca
        rrca
        rrca
        rrca
        and     0x0F
        ld      b,a                     ; module
        ld      a,(ix+12)
        cp      c
        jr      nz,rp1
        ld      a,(ix+14)
        and     0x7F
        cp      b
        jr      z,rp3
rp1:    push    bc
        call    closeint
        pop     bc
        ld      a,3
        jp      c,retfail
        ld      (ix+12),c
        ld      (ix+14),b
        call    openext
        jr      nc,rp3
        ld      a,(rwmode)
        or      a
        ld      a,4
        jr      z,rp2
        call    newext
        jr      nc,rp3
        cp      2
        jr      z,rp2
        ld      a,5
rp2:    ld      (ix+14),0xFF            ; no extent open: the next call looks again
        jp      retfail
rp3:    ld      a,(ix+33)
        and     0x7F
        ld      (ix+32),a
        ret

; IY -> FCB or entry, A = records in its extent -> A:HL = records up to there
ext2rec:
        ld      e,a
        ld      d,0
        ld      a,(iy+14)
        and     0x0F
        rlca
        rlca
        rlca
        rlca
        ld      h,a
        ld      a,(iy+12)
        and     0x1F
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

; DR of the FCB at IX selects the drive for this call (0: the default);
; byte 0 holds the user number until the call returns
fcbsel: ld      a,(ix+0)
        ld      (fcbdr),a
        ld      hl,resel
        ld      (hl),1
        cp      '?'
        jp      z,seldef
        ld      a,(user)
        ld      (ix+0),a
        ld      a,(fcbdr)
        and     0x1F
        dec     a
        jp      p,seldisk
        jp      seldef

f15:    call    fcbsel
        jp      openext

f16:    call    fcbsel
        jp      closeint

f17:    ld      (srchfcb),ix
        call    fcbsel
        ld      a,(ix+0)
        cp      '?'
        jr      z,f17a
        ld      (ix+14),0
f17a:   ld      a,15
        call    search
        jr      srchres

f18:    ld      ix,(srchfcb)
        ld      (info),ix
        call    fcbsel
        call    searchn
srchres:
        ret     c
        ld      hl,(dirbuf)
        ld      de,(dma)
        ld      bc,128
        ldir
        ret

f19:    ld      hl,cbdel
        jr      forall

f20:    call    fcbsel
        xor     a
        call    seqpos
        call    readcore
        inc     (ix+32)
        ret

f21:    call    fcbsel
        call    wrchk
        ld      a,1
        call    seqpos
        call    writecore
        inc     (ix+32)
        ret

f22:    call    fcbsel
        jp      makeext

f23:    ld      hl,cbren
        jr      forall

f30:    ld      hl,cbattr
        jr      forall

f33:    call    fcbsel
        xor     a
        call    randpos
        jp      readcore

; 34 and 40 (40 zero-fills new blocks: writecore looks at the function)
f34:    call    fcbsel
        call    wrchk
        ld      a,1
        call    randpos
        jp      writecore

f35:    xor     a
        ld      (ix+33),a
        ld      (ix+34),a
        ld      (ix+35),a
        ld      hl,cbsize
; HL = routine to run on every directory entry of the file (all extents),
; with HL -> the entry.  Result 0, or 0FFh if there is none.
forall: ld      (callbk),hl
        call    fcbsel
        ld      a,12
        call    search
        ret     c
fa1:    call    docb
        call    searchn
        jr      nc,fa1
        xor     a
        jp      seta
docb:   push    hl
        ld      hl,(callbk)
        ex      (sp),hl
        ret

cbdel:  call    chkfro
        ld      (hl),0xE5
        push    hl
        ld      c,0
        call    markblk
        pop     hl
        jp      wrdir

cbren:  call    chkfro
        ld      bc,17
        jr      cbcopy
cbattr: ld      bc,1
; copy 11 name bytes from the FCB at offset BC into the entry at HL
cbcopy: inc     hl
        ex      de,hl
        push    ix
        pop     hl
        add     hl,bc
        ld      bc,11
        ldir
        jp      wrdir

cbsize: push    hl
        pop     iy
        ld      a,(iy+15)
        call    ext2rec
        ld      c,a
        ld      a,l
        sub     (ix+33)
        ld      a,h
        sbc     a,(ix+34)
        ld      a,c
        sbc     a,(ix+35)
        ret     c
        ld      a,c
storer: ld      (ix+33),l
        ld      (ix+34),h
        ld      (ix+35),a
        ret

f36:    push    ix
        pop     iy
        ld      a,(ix+32)
        call    ext2rec
        jr      storer

; ---------------------------------------------------------------- variables

usersp:   .word 0
retval:   .word 0
info:     .word 0
srchfcb:  .word 0
callbk:   .word 0
dcnt:     .word 0
dma:      .word DEFAULT_DMA
loginvec: .word 0
rovec:    .word 0                       ; must follow loginvec
fcbdr:    .byte 0
resel:    .byte 0
funcno:   .byte 0
curdsk:   .byte 0
seldrv:   .byte 0xFF                    ; drive the tables below describe
user:     .byte 0
srchn:    .byte 0
ckstore:  .byte 0
blkofs:   .byte 0
rwmode:   .byte 0
column:   .byte 0
startcol: .byte 0
kbchar:   .byte 0
listcp:   .byte 0
quiet:    .byte 0

; from the selected drive's DPH (the last four in DPH order)
xlt:      .word 0
dirbuf:   .word 0
dpbaddr:  .word 0
csv:      .word 0
alv:      .word 0
; copy of its DPB
dpb:
spt:      .word 0
bsh:      .byte 0
blm:      .byte 0
exm:      .byte 0
dsm:      .word 0
drm:      .word 0
al0:      .byte 0
al1:      .byte 0
cks:      .word 0
off:      .word 0

          .space 96                     ; the deepest call seen uses about 30
stacktop:
