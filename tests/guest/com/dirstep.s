; DIRSTEP: from now until the next warm boot, every directory record the
; BDOS writes is followed by a '#' on the console and a wait for a key, so
; a test can look at what each single directory write did (the folder
; drive tests watch a rename and an erase of a file of three extents, one
; directory record at a time).
;
; The resident shim goes into the page below the CCP, as BADWRITE's does:
; 0006h points at its JP to the BDOS so programs stay below it, the BIOS
; jump table's WRITE goes through it, and WBOOT puts the table back.
; The program returns with RET: a warm boot would undo it at once.

        .include "cpm.inc"

SHIM_BASE       .equ    CCP_BASE - 0x100
WRITE_DIR       .equ    1
JP_SIZE         .equ    3
ENTRY_WBOOT     .equ    1
ENTRY_CONIN     .equ    3
ENTRY_CONOUT    .equ    4
ENTRY_WRITE     .equ    14
SAVED_SIZE      .equ    (ENTRY_WRITE + 1) * JP_SIZE

S_BDOS          .equ    SHIM_BASE
S_WRITE         .equ    SHIM_BASE + (shim_write - shim)
S_REAL_WRITE    .equ    SHIM_BASE + (shim_real_write - shim)
S_WBOOT         .equ    SHIM_BASE + (shim_wboot - shim)
S_BIOS          .equ    SHIM_BASE + (shim_bios - shim)
S_SAVED         .equ    SHIM_BASE + (shim_saved - shim)

start:
        ld      hl,(WBOOT_VECTOR+1)
        ld      de,-JP_SIZE
        add     hl,de
        ld      (shim_bios),hl
        push    hl
        ld      de,shim_saved
        ld      bc,SAVED_SIZE
        ldir
        pop     hl
        ld      de,ENTRY_CONIN * JP_SIZE
        add     hl,de
        ld      (shim_conin+1),hl
        ld      de,(ENTRY_CONOUT - ENTRY_CONIN) * JP_SIZE
        add     hl,de
        ld      (shim_conout+1),hl
        ld      hl,(BDOS_VECTOR+1)
        ld      (shim_bdos+1),hl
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
shim:
shim_bdos:
        jp      0

; C = write type
shim_write:
        ld      a,c
        cp      WRITE_DIR
        jr      nz,shim_real_write
        call    S_REAL_WRITE
        push    af
        ld      c,'#'
shim_conout:
        call    0
shim_conin:
        call    0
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

shim_bios:      .word   0
shim_saved:     .space  SAVED_SIZE
shim_end:

        .if     shim_end - shim > 0x100
        .error  "the shim does not fit in its page"
        .endif
