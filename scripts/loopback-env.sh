# Sourced by the tests and benches: keeps every run on this machine's loopback.
# Nothing here may name an address off 127.0.0.1/::1.
export ENGINE_DHT=0
export CORVANTA_UPNP=0
export DIRECT_TLS_COORDINATOR_URL=off
export HOST=127.0.0.1
export ENGINE_PEER_LISTEN=127.0.0.1
export CORVANTA_BEACON_URL=
export CORVANTA_PAIR_URL=
export CORVANTA_INDEXER_URL=
corvanta_run_dir=$(mktemp -d /tmp/corvanta-run.XXXXXX)
printf '# no trackers: loopback swarms only\n' > "$corvanta_run_dir/trackers.txt"
export ENGINE_TRACKERS_FILE="$corvanta_run_dir/trackers.txt"
export DATA_DIR="$corvanta_run_dir/data"
export CORVANTA_RUN_DIR="$corvanta_run_dir"
mkdir -p "$DATA_DIR"
