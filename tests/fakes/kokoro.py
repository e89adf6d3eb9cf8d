#!/usr/bin/env python3
"""Stand-in for a Kokoro-FastAPI text-to-speech server on a loopback port.

POST /v1/audio/speech synthesises small deterministic fake audio that carries
the input text, voice and speed inside it; with "return_download_link" the
reply names the stored file in "X-Download-Path" and GET /v1/download/<file>
serves it. Every request is recorded (GET /_admin/requests). See README.md.
"""

import hashlib
import json
import math
import re
import struct
import threading

import fake_http

VOICES = (
    "af_alloy", "af_aoede", "af_bella", "af_heart", "af_jadzia", "af_jessica", "af_kore",
    "af_nicole", "af_nova", "af_river", "af_sarah", "af_sky", "am_adam", "am_echo", "am_eric",
    "am_fenrir", "am_liam", "am_michael", "am_onyx", "am_puck", "bf_alice", "bf_emma", "bf_lily",
    "bm_daniel", "bm_fable", "bm_george", "bm_lewis", "ef_dora", "em_alex", "ff_siwis",
    "hf_alpha", "hf_beta", "hm_omega", "hm_psi", "if_sara", "im_nicola", "jf_alpha",
    "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo", "pf_dora", "pm_alex", "zf_xiaobei",
    "zf_xiaoni", "zf_xiaoxiao", "zf_xiaoyi", "zm_yunjian", "zm_yunxi", "zm_yunxia", "zm_yunyang")
FORMATS = {"mp3": "audio/mpeg", "wav": "audio/wav"}
# One silent MPEG-1 Layer III frame: 128 kbit/s, 44.1 kHz, mono, 417 bytes.
MP3_FRAME = b"\xff\xfb\x90\xc4" + bytes(413)
MAX_FRAMES = 64


def synchsafe(n):
    return bytes(((n >> s) & 0x7F) for s in (21, 14, 7, 0))


def id3_txxx(description, value):
    data = b"\x03" + description.encode() + b"\x00" + value.encode("utf-8")
    return b"TXXX" + synchsafe(len(data)) + b"\x00\x00" + data


def frame_count(text):
    """Longer texts give longer audio: one frame per started 256 bytes, capped."""
    return min(MAX_FRAMES, 1 + len(text.encode("utf-8")) // 256)


def speed_text(speed):
    return repr(float(speed))


def fake_mp3(text, voice, speed):
    """An ID3v2.4 tag whose TXXX frames "input", "voice" and "speed" hold the
    request's values, then silent MP3 frames."""
    frames = id3_txxx("input", text) + id3_txxx("voice", voice) + \
        id3_txxx("speed", speed_text(speed))
    tag = b"ID3\x04\x00\x00" + synchsafe(len(frames)) + frames
    return tag + MP3_FRAME * frame_count(text)


def fake_wav(text, voice, speed):
    """A RIFF/WAVE file, 8 kHz mono 16-bit silence, with a "qtts" chunk holding
    the request's values as JSON."""
    meta = json.dumps({"input": text, "voice": voice, "speed": float(speed)},
                      ensure_ascii=False).encode()
    if len(meta) % 2:
        meta += b" "
    samples = bytes(800 * frame_count(text))
    fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt +
            b"qtts" + struct.pack("<I", len(meta)) + meta +
            b"data" + struct.pack("<I", len(samples)) + samples)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def fake_audio(fmt, text, voice, speed):
    return (fake_mp3 if fmt == "mp3" else fake_wav)(text, voice, speed)


def detail(message, status=422):
    return fake_http.json_response({"detail": message}, status)


class Kokoro(fake_http.App):
    name = "kokoro"

    def __init__(self, config):
        super().__init__(config)
        self.strict_voices = bool(config.get("strict_voices", False))
        self._lock = threading.Lock()
        self._requests = []
        self._files = {}
        self._seq = 0

    def reset(self):
        super().reset()
        with self._lock:
            self._requests, self._files, self._seq = [], {}, 0

    def admin(self, req):
        resp = super().admin(req)
        if resp is not None:
            return resp
        if req.path == "/_admin/requests" and req.method == "GET":
            with self._lock:
                return fake_http.json_response(list(self._requests))
        if req.path == "/_admin/files" and req.method == "GET":
            with self._lock:
                return fake_http.json_response({k: len(v) for k, v in self._files.items()})
        return None

    def observe(self, req):
        raw = req.body.decode("utf-8", "replace")
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        entry = {"method": req.method, "path": req.target,
                 "headers": {k.lower(): v for k, v in req.headers.items()},
                 "body": body, "raw": raw}
        with self._lock:
            self._requests.append(entry)

    def handle(self, req, rule):
        if req.path == "/v1/audio/speech":
            if req.method != "POST":
                return detail("Method Not Allowed", 405)
            return self.speech(req, rule)
        if req.path.startswith("/v1/download/"):
            if req.method not in ("GET", "HEAD"):
                return detail("Method Not Allowed", 405)
            return self.download(req.path[len("/v1/download/"):])
        if req.path == "/v1/audio/voices" and req.method in ("GET", "HEAD"):
            return fake_http.json_response({"voices": list(VOICES)})
        return detail("Not Found", 404)

    def speech(self, req, rule):
        try:
            body = req.json()
        except (ValueError, UnicodeDecodeError):
            return detail("request body is not valid JSON")
        if not isinstance(body, dict):
            return detail("request body must be a JSON object")
        text = body.get("input")
        voice = body.get("voice", "af_heart")
        fmt = body.get("response_format", "mp3")
        speed = body.get("speed", 1.0)
        stream = body.get("stream", True)
        link = body.get("return_download_link", False)
        if not isinstance(text, str) or not text.strip():
            return detail("\"input\" must be a non-empty string")
        if not isinstance(voice, str) or not voice:
            return detail("\"voice\" must be a non-empty string")
        if self.strict_voices and voice not in VOICES:
            return fake_http.json_response(
                {"detail": {"error": "validation_error", "message": f"Voice not found: {voice}"}},
                400)
        if isinstance(speed, bool) or not isinstance(speed, (int, float)) or \
                not math.isfinite(speed) or speed <= 0:
            return detail("\"speed\" must be a positive number")
        if fmt not in FORMATS:
            return detail(f"unsupported response_format {fmt!r}; the stand-in speaks mp3 and wav")
        if not isinstance(stream, bool) or not isinstance(link, bool):
            return detail("\"stream\" and \"return_download_link\" must be booleans")

        audio = fake_audio(fmt, text, voice, speed)
        headers = [("Content-Disposition", f"attachment; filename=speech.{fmt}")]
        if link:
            with self._lock:
                self._seq += 1
                digest = hashlib.sha256(audio).hexdigest()[:12]
                filename = f"speech-{self._seq:04d}-{digest}.{fmt}"
                self._files[filename] = audio
            value = f"/v1/download/{filename}"
            if rule and "download_path" in rule:
                value = rule["download_path"]
            if value is not None:
                headers.append(("X-Download-Path", value))
        if stream:
            step = len(MP3_FRAME)
            chunks = [audio[i:i + step] for i in range(0, len(audio), step)]
            return fake_http.Response(200, b"", FORMATS[fmt], headers, chunks=chunks)
        return fake_http.Response(200, audio, FORMATS[fmt], headers)

    def download(self, filename):
        if not re.fullmatch(r"[A-Za-z0-9._-]+", filename):
            return detail("File not found", 404)
        with self._lock:
            audio = self._files.get(filename)
        if audio is None:
            return detail("File not found", 404)
        ctype = FORMATS.get(filename.rsplit(".", 1)[-1], "application/octet-stream")
        return fake_http.Response(200, audio, ctype,
                                  [("Content-Disposition", f"attachment; filename={filename}")])


def main():
    p = fake_http.common_args(__doc__.splitlines()[0])
    args = p.parse_args()
    config = fake_http.load_config(args.config)
    try:
        app = Kokoro(config)
    except (ValueError, re.error) as e:
        raise SystemExit(f"kokoro: bad configuration: {e}")
    app.verbose = args.verbose
    fake_http.serve(app, args.port)


if __name__ == "__main__":
    main()
