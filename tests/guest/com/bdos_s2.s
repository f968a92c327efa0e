; Open, make and search with garbage in S1 and S2, the way real programs
; hand their FCBs over.  S2 is the BDOS's own byte: open and make set it to
; 0 before they look, search ignores what the caller left there, and S1 is
; never compared.  Prints one line per step:
;   HITECH  HI-TECH C's driver opening B:$EXEC.COM with S1 = S2 = RC = 1Ah,
;           then reading its first record
;   SEARCH  search first for X.DAT with S1 = 55h, S2 = 1Ah
;   MAKE    NEW.DAT made with S1 = S2 = 1Ah, a record written, closed; the
;           test reads the entry back with cpmtools: S2 must be 0
;   REOPEN  NEW.DAT opened again with S2 = 7Fh, read; a missing file with
;           S2 = 1Ah still gives 0FFh

        .include "cpm.inc"
        .org    0

start:  ld      sp,stack
        call    t_msg
        .ascii  "HITECH $"
        ld      de,fexec
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      de,fexec
        ld      c,F_READ
        call    BDOS
        call    t_ahex
        .ascii  "READ=$"
        ld      a,(DEFAULT_DMA)
        call    t_ahex
        .ascii  "DATA=$"
        call    t_crlf

        call    t_msg
        .ascii  "SEARCH $"
        ld      de,fx
        ld      c,F_FIRST
        call    BDOS
        call    t_ahex
        .ascii  "FIRST=$"
        call    t_crlf

        call    t_msg
        .ascii  "MAKE $"
        ld      hl,0
        ld      de,DEFAULT_DMA
        call    t_pattern
        ld      de,fnew
        call    t_mkfile
        call    t_crlf

        call    t_msg
        .ascii  "REOPEN $"
        ld      de,fnew
        call    t_fcbreset
        ld      a,0x7F
        ld      (fnew+FCB_S2),a
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "OPEN=$"
        ld      de,fnew
        ld      c,F_READ
        call    BDOS
        call    t_ahex
        .ascii  "READ=$"
        ld      hl,0
        call    t_verdict
        call    t_sp
        ld      de,fnone
        ld      c,F_OPEN
        call    BDOS
        call    t_ahex
        .ascii  "NONE=$"
        jp      t_end

        .include "bdos_testlib.inc"

; HI-TECH C's FCB byte for byte: B:, "$EXEC   COM", EX 0, S1 S2 RC 1Ah
fexec:  .byte   0x02, 0x24, 0x45, 0x58, 0x45, 0x43, 0x20, 0x20
        .byte   0x20, 0x43, 0x4F, 0x4D, 0x00, 0x1A, 0x1A, 0x1A
        .space  FCB_SIZE - 16
fx:     .byte   0
        .ascii  "X       DAT"
        .byte   0, 0x55, 0x1A, 0
        .space  FCB_SIZE - 16
fnew:   .byte   0
        .ascii  "NEW     DAT"
        .byte   0, 0x1A, 0x1A, 0x1A
        .space  FCB_SIZE - 16
fnone:  .byte   0
        .ascii  "NONE    DAT"
        .byte   0, 0, 0x1A, 0
        .space  FCB_SIZE - 16
        .space  128
stack:
