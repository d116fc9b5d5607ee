#!/usr/bin/env python3
"""Runs a command on a new pseudo-terminal (its controlling terminal) with
standard output and error to files, answering each password prompt.

pty_run.py OUT ERR TRANSCRIPT [--answer TEXT]... [--kill] -- command args...
Each time the terminal shows "via SAMBA: ", the next answer is typed; with
--kill the command gets SIGTERM at the first prompt instead. The terminal
transcript (what the command wrote to it, including any echo) goes to
TRANSCRIPT, and the terminal's echo setting at the end ("echo on" or
"echo off") to TRANSCRIPT.echo. Exits with the command's status (128+signal when killed)."""
import os, pty, select, signal, sys, termios, time

def main():
    out, err, transcript = sys.argv[1:4]
    args = sys.argv[4:]
    answers, kill = [], False
    while args and args[0] != '--':
        if args[0] == '--answer':
            answers.append(args[1]); args = args[2:]
        elif args[0] == '--kill':
            kill = True; args = args[1:]
        else:
            sys.exit('bad option ' + args[0])
    cmd = args[1:]
    pid, fd = pty.fork()
    if pid == 0:
        o = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        e = os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(o, 1); os.dup2(e, 2)
        os.execvp(cmd[0], cmd)
    seen = b''
    prompts = 0
    status = None
    deadline = time.time() + 30
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            seen += data
            while seen.count(b'via SAMBA: ') > prompts:
                prompts += 1
                if kill:
                    time.sleep(0.2)
                    os.kill(pid, signal.SIGTERM)
                elif answers:
                    time.sleep(0.2)   # the prompt turns echo off first
                    os.write(fd, answers.pop(0).encode() + b'\n')
                else:
                    os.write(fd, b'\x04')
        else:
            p, st = os.waitpid(pid, os.WNOHANG)
            if p:
                status = st
                break
    else:
        os.kill(pid, signal.SIGKILL)
    if status is None:
        _, status = os.waitpid(pid, 0)
    # The terminal's echo setting as the command left it.
    try:
        echo = termios.tcgetattr(fd)[3] & termios.ECHO
        state = 'on' if echo else 'off'
    except termios.error:
        state = 'unknown'
    with open(transcript + '.echo', 'w') as f:
        f.write('echo ' + state + '\n')
    with open(transcript, 'wb') as f:
        f.write(seen)
    if os.WIFSIGNALED(status):
        sys.exit(128 + os.WTERMSIG(status))
    sys.exit(os.WEXITSTATUS(status))

main()
