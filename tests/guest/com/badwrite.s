; BADWRITE: from now until the next warm boot, every record written to a
; disk reaches it with its first byte inverted, except directory records,
; so files can still be made, found and deleted.  The PIP tests use it to
; show what [V] does when a disk does not keep what it was given.
;
; A resident shim goes into the page just below the CCP:
; - its first three bytes are a JP to the BDOS, and the word at 0006h points
;   at them, so a program's memory (PIP's buffer: up to the page below that
;   word) stays below the shim;
; - the BIOS jump table's SETDMA goes through it, which remembers the
;   transfer address, and so does WRITE, which inverts the byte there around
;   the real WRITE and returns the real WRITE's result;
; - WBOOT goes through it too and puts the jump table back first: the warm
;   boot gives 0006h the BDOS again and hands the shim's page to programs,
;   and our BIOS leaves its jump table as it is, so the shim must go with it.
; The program returns with RET: a warm boot would undo it at once.

        .include "cpm.inc"

SHIM_BASE       .equ    CCP_BASE - 0x100        ; a page of its own
WRITE_DIR       .equ    1                       ; BIOS WRITE type: directory
JP_SIZE         .equ    3                       ; one entry of the jump table
ENTRY_WBOOT     .equ    1
ENTRY_SETDMA    .equ    12
ENTRY_WRITE     .equ    14
SAVED_SIZE      .equ    (ENTRY_WRITE + 1) * JP_SIZE  ; BOOT up to WRITE

; Where a part of the shim is once it has been copied to SHIM_BASE
S_BDOS          .equ    SHIM_BASE
S_SETDMA        .equ    SHIM_BASE + (shim_setdma - shim)
S_WRITE         .equ    SHIM_BASE + (shim_write - shim)
S_REAL_WRITE    .equ    SHIM_BASE + (shim_real_write - shim)
S_WBOOT         .equ    SHIM_BASE + (shim_wboot - shim)
S_INVERT        .equ    SHIM_BASE + (shim_invert - shim)
S_DMA           .equ    SHIM_BASE + (shim_dma - shim)
S_BIOS          .equ    SHIM_BASE + (shim_bios - shim)
S_SAVED         .equ    SHIM_BASE + (shim_saved - shim)

start:
        ld      hl,(WBOOT_VECTOR+1)     ; the BIOS's WBOOT entry
        ld      de,-JP_SIZE
        add     hl,de
        ld      (shim_bios),hl
        ld      de,shim_saved           ; the table as it is, for WBOOT
        ld      bc,SAVED_SIZE
        ldir
        ld      hl,(BDOS_VECTOR+1)      ; where the shim's JPs go on to
        ld      (shim_bdos+1),hl
        ld      hl,(shim_saved + ENTRY_SETDMA * JP_SIZE + 1)
        ld      (shim_real_setdma+1),hl
        ld      hl,(shim_saved + ENTRY_WRITE * JP_SIZE + 1)
        ld      (shim_real_write+1),hl
        ld      hl,(shim_saved + ENTRY_WBOOT * JP_SIZE + 1)
        ld      (shim_real_wboot+1),hl

        ld      hl,shim
        ld      de,SHIM_BASE
        ld      bc,shim_end - shim
        ldir

        ld      de,ENTRY_WBOOT * JP_SIZE + 1
        ld      bc,S_WBOOT
        call    patch_entry
        ld      de,ENTRY_SETDMA * JP_SIZE + 1
        ld      bc,S_SETDMA
        call    patch_entry
        ld      de,ENTRY_WRITE * JP_SIZE + 1
        ld      bc,S_WRITE
        call    patch_entry
        ld      hl,S_BDOS
        ld      (BDOS_VECTOR+1),hl
        ret

; DE = offset of a JP's address in the jump table, BC = the new address
patch_entry:
        ld      hl,(shim_bios)
        add     hl,de
        ld      (hl),c
        inc     hl
        ld      (hl),b
        ret

; ---------------------------------------------------------------- the shim
; Runs at SHIM_BASE: a jump or a load within it uses the S_ names; the
; JPs' addresses are filled in before it is copied there.
shim:
shim_bdos:
        jp      0

; BC = transfer address
shim_setdma:
        ld      (S_DMA),bc
shim_real_setdma:
        jp      0

; C = write type
shim_write:
        ld      a,c
        cp      WRITE_DIR
        jr      z,shim_real_write
        call    S_INVERT
        call    S_REAL_WRITE
        push    af
        call    S_INVERT
        pop     af
        ret
shim_real_write:
        jp      0

shim_wboot:
        ld      hl,S_SAVED
        ld      de,(S_BIOS)
        ld      bc,SAVED_SIZE
        ldir
shim_real_wboot:
        jp      0

shim_invert:
        ld      hl,(S_DMA)
        ld      a,(hl)
        cpl
        ld      (hl),a
        ret

shim_dma:       .word   DEFAULT_DMA
shim_bios:      .word   0               ; the BIOS's BOOT entry
shim_saved:     .space  SAVED_SIZE
shim_end:

        .if     shim_end - shim > 0x100
        .error  "the shim does not fit in its page"
        .endif
