; A CPU-heavy guest workload for measuring the processor: no I/O at all, it
; runs for ever.  Assembled at 0xFA00 it can stand in for the BIOS image:
;
;   cpmbox-fast -n 1000000000 -m empty.bin -s workload.bin
;
; Each round runs four kernels with different instruction mixes:
;   sieve     the BYTE sieve over 8192 flags: loads, 16-bit adds, compares,
;             relative jumps (mostly unprefixed)
;   crc16     bitwise CRC-16/CCITT over 2 KiB: CB shifts, XOR, DJNZ, push/pop
;   blocks    LDIR and LDDR over 4 KiB, and a CPIR search (ED page)
;   indexed   a checksum through IX with DD and DD CB forms, CALL/RET,
;             exchanges

FLAGS           .equ    0x8000          ; 8192 sieve flags, 0x8000-0x9FFF
FLAGS_END_HI    .equ    0xA0            ; high byte just past the flags
COPY            .equ    0xA000          ; block move target, 4 KiB
VARS            .equ    0xF000          ; results, so the work is not dead
PRIMES          .equ    VARS
CRC             .equ    VARS + 2
SUM             .equ    VARS + 4
ROUNDS          .equ    VARS + 6
STACK           .equ    0xF800

start:
        ld      sp,STACK
        ld      hl,0
        ld      (ROUNDS),hl
round:
        call    sieve
        call    crc16
        call    blocks
        call    indexed
        ld      hl,(ROUNDS)
        inc     hl
        ld      (ROUNDS),hl
        jp      round

; ---------------------------------------------------------------------------
; Sieve: flag i stands for the odd number 2i + 3.
sieve:
        ld      hl,FLAGS
        ld      de,FLAGS + 1
        ld      bc,8191
        ld      (hl),1
        ldir                            ; every flag set
        ld      iy,0                    ; primes found
        ld      bc,0                    ; i
sieve_next:
        ld      hl,FLAGS
        add     hl,bc
        ld      a,(hl)
        or      a
        jr      z,sieve_skip
        ld      h,b                     ; prime = 2i + 3
        ld      l,c
        add     hl,hl
        ld      de,3
        add     hl,de
        ex      de,hl                   ; de = prime
        ld      hl,FLAGS
        add     hl,bc                   ; hl = &flag[i]
sieve_mark:
        add     hl,de                   ; every prime-th flag after i
        ld      a,h
        cp      FLAGS_END_HI
        jr      nc,sieve_count
        ld      (hl),0
        jr      sieve_mark
sieve_count:
        inc     iy
sieve_skip:
        inc     bc
        ld      a,b
        cp      0x20                    ; i < 8192
        jr      c,sieve_next
        ld      (PRIMES),iy
        ret

; ---------------------------------------------------------------------------
; CRC-16/CCITT, one bit at a time, over the sieve flags.
crc16:
        ld      hl,FLAGS
        ld      bc,2048
        ld      de,0xFFFF
crc_byte:
        ld      a,(hl)
        xor     d
        ld      d,a
        push    bc
        ld      b,8
crc_bit:
        sla     e
        rl      d
        jr      nc,crc_next
        ld      a,d
        xor     0x10
        ld      d,a
        ld      a,e
        xor     0x21
        ld      e,a
crc_next:
        djnz    crc_bit
        pop     bc
        inc     hl
        dec     bc
        ld      a,b
        or      c
        jr      nz,crc_byte
        ld      (CRC),de
        ret

; ---------------------------------------------------------------------------
; Block moves up and down, then a search that runs to the end.
blocks:
        ld      hl,FLAGS
        ld      de,COPY
        ld      bc,4096
        ldir
        ld      hl,COPY + 4095
        ld      de,COPY + 4096 + 4095
        ld      bc,4096
        lddr
        ld      hl,COPY
        ld      bc,4096
        ld      a,0x55                  ; never there: flags are 0 or 1
        cpir
        ret

; ---------------------------------------------------------------------------
; Checksum of 256 word pairs through IX, with a rotate and a bit test on
; each and a subroutine call per element.
indexed:
        ld      ix,FLAGS
        ld      b,0                     ; 256 elements
        ld      hl,0
idx_loop:
        call    idx_element
        inc     ix
        inc     ix
        djnz    idx_loop
        ld      (SUM),hl
        ret

idx_element:
        ld      a,(ix+0)
        add     a,(ix+1)
        ld      e,a
        ld      d,0
        add     hl,de
        rlc     (ix+2)
        bit     0,(ix+3)
        jr      z,idx_even
        inc     (ix+3)
idx_even:
        exx
        ex      af,af'
        exx
        ex      af,af'
        ret
