"""A loopback stand-in for network printers on port 9100 and for an image
server, for scripts/check-windows-bridge.

fake_printer.py DIR PRINTER_PORT IMAGE_PORT
Each connection to PRINTER_PORT is saved whole as DIR/job-N.bin once the
client closes it. IMAGE_PORT serves the files of DIR/images over HTTP.
"""
import functools
import http.server
import itertools
import os
import socketserver
import sys
import threading

directory, printer_port, image_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
counter = itertools.count(1)
lock = threading.Lock()


class Job(socketserver.BaseRequestHandler):
    def handle(self):
        chunks = []
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            chunks.append(data)
        with lock:
            number = next(counter)
        path = os.path.join(directory, f"job-{number}.bin")
        with open(path + ".part", "wb") as out:
            out.write(b"".join(chunks))
        os.replace(path + ".part", path)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    # The default backlog of 5 drops connections under wrk's load, and the
    # bridge's retried connects then measure the stand-in, not the bridge.
    request_queue_size = 128


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


printer = Server(("127.0.0.1", printer_port), Job)
images = Server(("127.0.0.1", image_port), functools.partial(Quiet, directory=os.path.join(directory, "images")))
threading.Thread(target=images.serve_forever, daemon=True).start()
print("ready", flush=True)
printer.serve_forever()
