"""An address that outlives the bridges behind it, for tests of pages that must ride out a
bridge's restart without a port being let go and taken again.

    address = StandIn()                 # listens on 127.0.0.1:address.port, the whole test
    address.to(bridge.port)             # connections go on to that bridge
    address.to(None)                    # taken and closed at once, as where no bridge runs
    address.close()

Connections already passed on stay with their bridge until one side closes.
"""
import socket
import socketserver
import threading


class StandIn(socketserver.ThreadingTCPServer):
    daemon_threads = True

    def __init__(self):
        self.upstream = None
        self.turned_away = 0  # connections taken while no bridge was named
        super().__init__(("127.0.0.1", 0), self._Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def to(self, port):
        self.upstream = port

    def close(self):
        self.shutdown()
        self.server_close()
        self.thread.join()

    class _Handler(socketserver.BaseRequestHandler):
        def handle(self):
            port = self.server.upstream
            if port is None:
                self.server.turned_away += 1
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                return
            with upstream:
                upstream.settimeout(None)
                relay(self.request, upstream)


def relay(a, b):
    """Copies between two connected sockets both ways until either side ends."""
    back = threading.Thread(target=_pipe, args=(b, a), daemon=True)
    back.start()
    _pipe(a, b)
    back.join()


def _pipe(source, sink):
    """Copies until either side ends, then ends both, which stops the other pipe."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
