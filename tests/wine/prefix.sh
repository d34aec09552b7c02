# Sourced by the Wine test scripts: a private, freshly booted Wine prefix
# (64-bit only), ended again when the sourcing shell exits.
#
# The boot order matters: booting otherwise leaves two services.exe and
# "sc start" then fails with 1060. Output of a command that boots the prefix
# must never go into a pipe: services.exe inherits it and the command never
# ends; it goes to a file instead.

LR_WINE_TMP=$(mktemp -d /tmp/lr-wine-XXXXXX)
export WINEPREFIX=$LR_WINE_TMP/prefix
# Wine links the prefix's user folders into HOME; keep those private too.
export HOME=$LR_WINE_TMP/home
mkdir -p "$HOME"
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY

lr_wine_end() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$LR_WINE_TMP"
}
trap lr_wine_end EXIT

wineboot -i >"$LR_WINE_TMP/boot.log" 2>&1
wineserver -w
wineserver -p
wine cmd /c exit >>"$LR_WINE_TMP/boot.log" 2>&1
