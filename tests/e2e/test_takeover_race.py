"""Pages racing for one wallet, through the real binary with the fake hidapi preloaded: however
their takeovers interleave, the wallet is never open twice. macOS's backend opens exclusively,
so there a second open would fail. A takeover that is still waiting when a newer one comes is
answered 423 at once: those pages never open the wallet at all."""
import asyncio

import pytest
import websockets

from conftest import PERSONALITIES
from test_relay import TIMEOUT, encoded, frame, listed_paths

PATH = "DevSrvsID:4294969325"  # a path as macOS's backend gives it
RACERS = 100

pytestmark = pytest.mark.parametrize("personality", PERSONALITIES, indirect=True)


def test_racing_takeovers_never_have_the_wallet_open_twice(played_bridge):
    bridge, fake = played_bridge(devices=[dict(path=PATH, responder="echo")])
    bridge.wait_for_log(f"Found Korvel02 at {PATH}!", timeout=TIMEOUT)
    assert listed_paths(bridge) == ["DevSrvsID%3A4294969325"]
    url = f"ws://127.0.0.1:{bridge.port}/api/v1/socket/{encoded(PATH)}"

    async def race():
        async def take(i):
            """Opens a socket, sends one message and waits for its answer or for the bridge's
            close: a newer page took the wallet over meanwhile."""
            try:
                ws = await websockets.connect(url, ping_interval=None, open_timeout=TIMEOUT, close_timeout=TIMEOUT)
            except websockets.InvalidStatusCode as refused:
                return ("refused", refused.status_code)
            try:
                message = frame(bytes([i]))
                await ws.send(message)
                answer = await asyncio.wait_for(ws.recv(), TIMEOUT)
                assert answer == message, i
                return ("answered", ws)
            except websockets.ConnectionClosed:
                return ("taken over", ws.close_code)

        outcomes = await asyncio.gather(*(take(i) for i in range(RACERS)))
        # Every page but the newest has been taken over, and the bridge closes each: the
        # newest answered, so all that answered but one are closed in the end.
        answered = [ws for kind, ws in outcomes if kind == "answered"]
        closing = {asyncio.ensure_future(ws.wait_closed()) for ws in answered}
        while len(closing) > 1:
            closed, closing = await asyncio.wait(closing, timeout=TIMEOUT, return_when=asyncio.FIRST_COMPLETED)
            assert closed, "a page that was taken over stayed open"
        still_open = [ws for ws in answered if ws.open]
        for ws in still_open:
            await ws.close()
        await asyncio.gather(*closing)
        return outcomes, len(still_open)

    outcomes, still_open = asyncio.run(race())
    kinds = [kind for kind, _ in outcomes]
    assert all(status == 423 for kind, status in outcomes if kind == "refused")
    assert all(code == 1000 for kind, code in outcomes if kind == "taken over")
    assert still_open == 1
    acquired = RACERS - kinds.count("refused")
    bridge.stderr_settled()
    assert bridge.stderr().count(f"Successfully acquired device: {PATH}") == acquired
    # A takeover superseded while it opens the wallet closes it again unused, then is refused.
    assert fake.open_count(PATH) >= acquired
    assert fake.failed_opens(PATH) == 0
    assert fake.double_open_violations() == 0
    assert fake.wait_until(lambda: fake.open_handles(PATH) == 0, timeout=TIMEOUT)
    print(f"\n{RACERS} racing takeovers: {kinds.count('answered')} answered, "
          f"{kinds.count('taken over')} taken over before their answer, {kinds.count('refused')} superseded while waiting")
