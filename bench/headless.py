# melvo-headless driven as the page would drive it: one JSON line a call, answers matched by id.
# For the bench scripts' embedded Python (they put bench/ on PYTHONPATH).
import json
import subprocess
import sys


class Headless:
    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.next_id = 0

    def send(self, cmd, args):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.process.stdin.flush()
        return self.next_id

    def answer(self, want):
        while True:
            line = self.process.stdout.readline()
            if not line:
                sys.exit("melvo-headless ended early")
            msg = json.loads(line)
            if msg.get("id") == want:
                return msg

    # The value of a call; a refused call ends the bench with its text.
    def call(self, cmd, args):
        msg = self.answer(self.send(cmd, args))
        if not msg.get("ok"):
            sys.exit(cmd + ": " + str(msg.get("error", "")))
        return msg.get("value")

    # Closes its input (the quit path) and waits for the exit code.
    def quit(self, timeout=60):
        self.process.stdin.close()
        return self.process.wait(timeout=timeout)
