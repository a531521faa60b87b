#!/usr/bin/env bash
# Installs what is missing, builds the program, starts a throwaway PostgreSQL with the server objects
# and a demo operator, writes the program's configuration and a demo dBase file, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/.demo

bash scripts/deps.sh
bash scripts/configure.sh build
cmake --build build -j "${JOBS:-$(nproc)}" --target ImportKelvo kelvo-dbfgen

bash scripts/pgcluster.sh start "$demo/pg"
trap 'bash scripts/pgcluster.sh stop "$demo/pg" >/dev/null || true' EXIT
# shellcheck disable=SC1091
. "$demo/pg/env"

operator=DEMO
password=$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')
bash scripts/pgcluster.sh operator "$demo/pg" "$operator" "$password"

# The program reads its settings from the user's configuration folder; the demo gets its own.
export XDG_CONFIG_HOME=$demo/config
config_dir=$XDG_CONFIG_HOME/ImportKelvo
mkdir -p "$config_dir"
umask 077
cat > "$config_dir/ImportKelvo.ini" <<INI
[Connection]
HostName=$KELVO_PGHOST
Password=$KELVO_QUL_PASSWORD
INI
chmod 600 "$config_dir/ImportKelvo.ini"
# The file dialog first opens in the program's own folder: the demo file waits there.
demo_file=$root/build/app/casa-demo.dbf
build/tools/dbf/kelvo-dbfgen demo "$demo_file" 40

cat <<MSG

Demo server: $KELVO_PGHOST (database beta)
Log in as:   User "$operator", Password "$password"
Demo file:   $demo_file
             ("Alege fisier" opens in its folder; then "Incarca", then "Importa")

MSG

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting the program under a virtual X server (xvfb-run)."
    xvfb-run -a build/app/ImportKelvo
else
    build/app/ImportKelvo
fi
