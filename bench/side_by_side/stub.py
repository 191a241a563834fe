#!/usr/bin/env python3
"""Loopback stub: an Ollama-style model server and a few large RSS feeds.

  stub.py PORT [FEED_ITEMS]

GET  /api/tags          two models: stub-chat and stub-embed
POST /api/chat          an answer fitting the request's "format" schema (extraction: one story
                        per numbered item of the prompt), plain text otherwise
POST /api/embed         768-dimension vectors made from a hash of each text
GET  /feeds/N.xml       an RSS feed of FEED_ITEMS items (default 400), items unique per feed and
                        per stub start
Every request is logged in $SIDE_BY_SIDE_DIR/stub-PORT.log (one line each: time, method, path, ms).
"""
import hashlib, json, os, re, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

PORT = int(sys.argv[1])
FEED_ITEMS = int(sys.argv[2]) if len(sys.argv) > 2 else 400
DIM = 768
TABLE = ["%.4f" % ((b - 127.5) / 128.0) for b in range(256)]
STAMP = str(int(time.time()))
LOG = open(os.path.join(os.environ.get("SIDE_BY_SIDE_DIR", "/tmp/drovi-side-by-side"), "stub-%d.log" % PORT), "a",
           buffering=1)
lock = threading.Lock()

def vector_json(text):
    d = hashlib.shake_256(text.encode("utf-8", "replace")).digest(DIM)
    return "[" + ",".join(TABLE[b] for b in d) + "]"

def from_schema(s, depth=0):
    t = s.get("type")
    if isinstance(t, list):
        t = [x for x in t if x != "null"][0] if t else "string"
    if "enum" in s and s["enum"]:
        return s["enum"][0]
    if t == "object" or "properties" in s:
        return {k: from_schema(v, depth + 1) for k, v in s.get("properties", {}).items()}
    if t == "array":
        return [from_schema(s.get("items", {"type": "string"}), depth + 1)] if depth < 6 else []
    if t == "integer":
        return 1
    if t == "number":
        return 0.42
    if t == "boolean":
        return False
    return "stub answer"

WORDS = "harbour strike tariff election ceasefire pipeline drought reactor summit bond yield rally protest merger".split()

def extraction(schema, prompt):
    story_schema = schema["properties"]["stories"].get("items", {})
    numbers = sorted({int(n) for n in re.findall(r"^\[(\d+)\]", prompt, re.M)}) or [1]
    stories = []
    for n in numbers:
        st = from_schema(story_schema)
        h = int(hashlib.md5((prompt + "|" + str(n)).encode()).hexdigest(), 16)
        st["items"] = [n]
        st["title"] = "Stub story %d %s %s %x" % (n, WORDS[h % len(WORDS)], WORDS[(h >> 8) % len(WORDS)], h & 0xffffff)
        st["summary"] = "A stub summary of item %d about the %s." % (n, WORDS[(h >> 16) % len(WORDS)])
        if "salience" in st:
            st["salience"] = 0.5
        if "entities" in st:
            st["entities"] = [{"name": "Stub Org %d" % (h % 200), "type": "organisation", "role": "party"},
                              {"name": "Stub State %d" % ((h >> 12) % 40), "type": "state", "role": "affected"}]
        for key in ("factors", "patterns"):
            if key in st:
                st[key] = []
        stories.append(st)
    return {"stories": stories}

def feed(n):
    items = []
    now = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
    for i in range(FEED_ITEMS):
        w = WORDS[(i * 7 + n) % len(WORDS)]
        items.append("<item><title>Feed %d item %d: the %s story %s</title>"
                     "<link>http://127.0.0.1:%d/story/%s/%d/%d</link>"
                     "<description>%s</description><pubDate>%s</pubDate>"
                     "<guid>stub-%s-%d-%d</guid></item>" %
                     (n, i, w, STAMP, PORT, STAMP, n, i,
                      ("Words about the %s in feed %d, item %d. " % (w, n, i)) * 12, now, STAMP, n, i))
    return ('<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Stub feed %d</title>'
            '<link>http://127.0.0.1:%d/</link><description>stub</description>%s</channel></rss>' %
            (n, PORT, "".join(items))).encode()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def send(self, code, body, ctype="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def done(self, t0):
        LOG.write("%.3f %s %s %.1f\n" % (time.time(), self.command, self.path, (time.time() - t0) * 1000))
    def do_GET(self):
        t0 = time.time()
        if self.path.startswith("/api/tags"):
            self.send(200, json.dumps({"models": [{"name": "stub-chat", "model": "stub-chat"},
                                                  {"name": "stub-embed", "model": "stub-embed"}]}).encode())
        elif self.path.startswith("/feeds/"):
            m = re.match(r"/feeds/(\d+)", self.path)
            self.send(200, feed(int(m.group(1)) if m else 0), "application/rss+xml")
        elif self.path.startswith("/api/version"):
            self.send(200, b'{"version":"0.0.0"}')
        else:
            self.send(404, b'{"error":"not found"}')
        self.done(t0)
    def do_POST(self):
        t0 = time.time()
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            req = json.loads(raw or b"{}")
        except Exception:
            req = {}
        if self.path.startswith("/api/embed"):
            inp = req.get("input", "")
            texts = inp if isinstance(inp, list) else [inp]
            body = '{"model":%s,"embeddings":[%s]}' % (json.dumps(req.get("model", "")),
                                                      ",".join(vector_json(str(t)) for t in texts))
            self.send(200, body.encode())
        elif self.path.startswith("/api/chat"):
            schema = req.get("format")
            msgs = req.get("messages", [])
            prompt = msgs[-1].get("content", "") if msgs else ""
            if isinstance(schema, dict):
                if "stories" in schema.get("properties", {}):
                    content = json.dumps(extraction(schema, prompt))
                else:
                    content = json.dumps(from_schema(schema))
            else:
                content = "Probability: 42%. A stub answer."
            self.send(200, json.dumps({"model": req.get("model", "stub-chat"), "done": True,
                                       "message": {"role": "assistant", "content": content},
                                       "prompt_eval_count": 10, "eval_count": 10}).encode())
        else:
            self.send(404, b'{"error":"not found"}')
        self.done(t0)

ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
