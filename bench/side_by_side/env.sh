# Sourced by the scripts: a HOME of our own and every outside service on loopback.
# SIDE_BY_SIDE_DIR: the scratch folder (the stub's log and pid, the sandbox HOME), by default
# /tmp/drovi-side-by-side. STUB_PORT: the port of stub.py (model server and feeds); every other
# service is refused at once (the discard port 9 of the loopback address).
: "${SIDE_BY_SIDE_DIR:=/tmp/drovi-side-by-side}"
: "${STUB_PORT:=18431}"
: "${SANDBOX:=$SIDE_BY_SIDE_DIR/home}"
export SIDE_BY_SIDE_DIR
mkdir -p "$SANDBOX/data" "$SANDBOX/config"
export HOME="$SANDBOX" XDG_DATA_HOME="$SANDBOX/data" XDG_CONFIG_HOME="$SANDBOX/config" DROVI_NO_KEYCHAIN=1
export LANG=C LC_ALL=C DROVI_YAHOO_SPACING_SECONDS=0
export DROVI_OLLAMA_URL="http://127.0.0.1:$STUB_PORT"
for v in CFTC SEC_DATA SEC_ARCHIVE POLYMARKET MANIFOLD POLYMARKET_PRICES POLYMARKET_SITE YAHOO_QUERY YAHOO_COOKIE \
         YAHOO_FEED YAHOO GDELT FRED BLUESKY HACKERNEWS KALSHI BRAVE EXA PERPLEXITY MAPS GEONAMES METACULUS SENTREL; do
  export "DROVI_${v}_URL=http://127.0.0.1:9"
done
unset XAI_API_KEY ANTHROPIC_API_KEY OPENAI_API_KEY GEMINI_API_KEY OPENROUTER_API_KEY GROQ_API_KEY TOGETHER_API_KEY \
      DEEPSEEK_API_KEY MISTRAL_API_KEY CEREBRAS_API_KEY FIREWORKS_API_KEY HF_TOKEN PERPLEXITY_API_KEY BRAVE_API_KEY \
      EXA_API_KEY FRED_API_KEY DROVI_BUSY_TIMEOUT_MS DROVI_SQL_PROFILE DROVI_DEBUG_CLI METACULUS_TOKEN DROVI_SENTREL_KEY
# Starts stub.py on STUB_PORT unless something answers there already (it stays up for later
# runs; $SIDE_BY_SIDE_DIR/stub-PORT.pid holds its process id).
ensure_stub() {
  if ! curl -s -o /dev/null "http://127.0.0.1:$STUB_PORT/api/tags"; then
    python3 "$(dirname "${BASH_SOURCE[0]}")/stub.py" "$STUB_PORT" "${FEED_ITEMS:-400}" \
      >"$SIDE_BY_SIDE_DIR/stub-$STUB_PORT.err" 2>&1 &
    echo $! > "$SIDE_BY_SIDE_DIR/stub-$STUB_PORT.pid"
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$STUB_PORT/api/tags" && break; sleep 0.1; done
  fi
}
# program BUILD NAME: the path of the program NAME built under BUILD; ends the script (status 2)
# when there is none.
program() {
  local found
  found=$(find "$1" -name "$2" -type f -perm -u+x | head -1)
  [ -x "$found" ] || { echo "no $2 under $1" >&2; exit 2; }
  echo "$found"
}
# copy_db SRC DEST: a copy of the database SRC, its write-ahead log checkpointed into it first.
copy_db() {
  sqlite3 "$1" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
  cp "$1" "$2"
}
