#!/bin/sh
# Runs a command with a private session bus and an unlocked keyring of its own.
export HOME=$(mktemp -d)
export XDG_DATA_HOME=$HOME/.local/share XDG_RUNTIME_DIR=$HOME/run
mkdir -p $XDG_RUNTIME_DIR && chmod 700 $XDG_RUNTIME_DIR
eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets)"
"$@"
rc=$?
kill "$GNOME_KEYRING_PID" 2>/dev/null
rm -rf "$HOME"
exit $rc
