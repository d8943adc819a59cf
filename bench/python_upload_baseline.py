"""Baseline for the upload benchmark: Python's own json and base64 modules doing the bridge's
work on one FILE_TRANSFER message (parse, decode, write), without any WebSocket."""
import base64
import json
import sys
import time

message_path, out_path = sys.argv[1], sys.argv[2]
with open(message_path, "rb") as f:
    text = f.read().decode("utf-8")
start = time.perf_counter()
message = json.loads(text)
for file in message["filebuffers"]:
    data = base64.b64decode(file["encoded_content"])
    with open(out_path, "wb") as out:
        out.write(data)
print(f"{time.perf_counter() - start:.6f}")
