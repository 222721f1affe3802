// Sends the calls the page made in the browser tests (e2e/harness.mjs records them) through the
// real dispatcher: melvo-headless on a scratch data folder, pointed at tools/fake_service. Prints
// each distinct call with the keys it sent and the host's answer.
//
// A call fails when its arguments break the page's contract (tests/support/host-contract.json),
// when the host rejects it as an unknown or unbuilt command or with its invalid-argument text, or
// when a result the host builds itself lacks a field the page reads or has it in another type.
// Other refusals (the service's answers, a track the fake does not have) are outcomes, not faults.
// A command whose result the host builds but that the page's runs never got an answer for is
// asked once more on its own, so every such result is checked.
//
// Usage: node scripts/replay-host-calls.mjs --calls FILE --build DIR [--strict]
// Without --strict the failures are printed but do not fail the run. With MELVO_RESULTS_DIR set it
// writes ui-replay.json there, {"passed":N,"failed":M}, one case per command.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, join } from 'node:path'
import { createInterface } from 'node:readline'
import { BUILT_RESULTS, callProblems, CONTRACT, resultProblems } from '../tests/support/host-contract.mjs'

const ANSWER_LIMIT_MS = 60_000

function options(argv) {
  const opts = { strict: false }
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--strict') opts.strict = true
    else if (argv[i] === '--calls') opts.calls = argv[++i]
    else if (argv[i] === '--build') opts.build = argv[++i]
    else throw new Error(`unknown argument ${argv[i]}`)
  }
  if (!opts.calls || !opts.build) throw new Error('usage: replay-host-calls.mjs --calls FILE --build DIR [--strict]')
  return opts
}

/** The host's texts that mean the call itself was wrong, not the service's answer to it. */
export function contractBreach(error) {
  const text = String(error)
  if (text.startsWith('未实现的命令')) return 'not built'
  if (text.startsWith('invalid args `')) return 'invalid arguments'
  if (/^Command \S+ not found$/.test(text)) return 'unknown command'
  return null
}

// Asked when the page's runs got no answer for a command whose result the host builds.
const PROBES = {
  get_snapshot: {},
  get_queue: {},
  get_auth_profile: {},
  get_app_settings: {},
  list_audio_devices: {},
  get_history: { limit: 200 },
  update_shortcuts: {
    config: {
      play_pause: 'Ctrl+Alt+Space', next: 'Ctrl+Alt+Right', prev: 'Ctrl+Alt+Left',
      vol_up: 'Ctrl+Alt+Up', vol_down: 'Ctrl+Alt+Down', toggle_window: 'Ctrl+Alt+M',
    },
  },
  pick_storage_folder: {},
  set_storage_dir: { newDir: 'chosen' },
  open_storage_folder: {},
  backup_database_now: {},
  open_log_folder: {},
}

function readCalls(path) {
  const seen = new Map()
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    if (!line.trim()) continue
    const call = JSON.parse(line)
    const key = JSON.stringify([call.cmd, call.args ?? {}])
    const known = seen.get(key)
    if (known) known.times += 1
    else seen.set(key, { cmd: call.cmd, args: call.args ?? {}, times: 1 })
  }
  return [...seen.values()]
}

/** Starts a program and resolves with its first line of standard output. */
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.once('line', (line) => {
      lines.close()
      resolve(line)
    })
    child.once('exit', (code) => reject(new Error(`${what} ended (${code}) before it said where it listens`)))
  })
}

/** melvo-headless, one call at a time. */
function headlessHost(program, env, logFile) {
  const child = spawn(program, [], { env, stdio: ['pipe', 'pipe', 'pipe'] })
  const errors = []
  child.stderr.on('data', (chunk) => errors.push(chunk))
  const waiting = new Map()
  createInterface({ input: child.stdout }).on('line', (line) => {
    let message
    try {
      message = JSON.parse(line)
    } catch {
      return
    }
    const settle = waiting.get(message.id)
    if (settle) {
      waiting.delete(message.id)
      settle(message)
    }
  })
  let nextId = 0
  return {
    call(cmd, args) {
      const id = ++nextId
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          waiting.delete(id)
          resolve({ id, ok: false, error: `no answer within ${ANSWER_LIMIT_MS / 1000} s`, silent: true })
        }, ANSWER_LIMIT_MS)
        waiting.set(id, (message) => {
          clearTimeout(timer)
          resolve(message)
        })
        child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n')
      })
    },
    async close() {
      child.stdin.end()
      const code = await new Promise((resolve) => {
        if (child.exitCode !== null) return resolve(child.exitCode)
        const timer = setTimeout(() => child.kill('SIGKILL'), 20_000)
        child.once('exit', (c) => {
          clearTimeout(timer)
          resolve(c)
        })
      })
      writeFileSync(logFile, Buffer.concat(errors))
      return code
    },
  }
}

// Sign-in replies carry the session: the replay says they came, not what they hold.
const SIGN_IN = new Set(['login_password', 'login_cellphone', 'check_qr_status'])
const keysOf = (args) => `{${Object.keys(args).join(', ')}}`
const brief = (value) => {
  const text = JSON.stringify(value) ?? 'nothing'
  return text.length > 90 ? `${text.slice(0, 87)}...` : text
}

async function main() {
  const opts = options(process.argv.slice(2))
  const calls = readCalls(opts.calls)
  if (calls.length === 0) throw new Error(`${opts.calls}: no calls recorded (run the browser tests first)`)

  const scratch = mkdtempSync(join(tmpdir(), 'melvo-replay-'))
  for (const dir of ['appdata', 'home', 'run', 'chosen']) mkdirSync(join(scratch, dir), { recursive: true, mode: 0o700 })
  const fake = spawn(join(opts.build, 'tools/fake_service/fake_service'), ['--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  let host
  try {
    const base = await firstLine(fake, 'fake_service')
    const env = {
      ...process.env,
      APPDATA: join(scratch, 'appdata'),
      HOME: join(scratch, 'home'),
      XDG_CONFIG_HOME: join(scratch, 'home/.config'),
      XDG_DATA_HOME: join(scratch, 'home/.local/share'),
      XDG_CACHE_HOME: join(scratch, 'home/.cache'),
      XDG_RUNTIME_DIR: join(scratch, 'run'),
      MELVO_SERVICE_OVERRIDE: base,
      MELVO_AUDIO_SINK: 'fakesink',
    }
    host = headlessHost(join(opts.build, 'src/app/melvo-headless'), env, join(scratch, 'host-stderr.log'))

    // Per command: its calls' lines, and whether any of them failed.
    const byCommand = new Map()
    const note = (cmd, line, failed) => {
      const entry = byCommand.get(cmd) ?? { lines: [], failed: false, answered: false }
      entry.lines.push(line)
      entry.failed ||= failed
      byCommand.set(cmd, entry)
      return entry
    }
    const send = async (call, label) => {
      // A folder the page chose is moved into the scratch folder: a replay writes nowhere else.
      const args =
        typeof call.args.newDir === 'string'
          ? { ...call.args, newDir: join(scratch, 'chosen', basename(call.args.newDir) || 'folder') }
          : call.args
      const problems = callProblems({ cmd: call.cmd, args }, { exactKeys: true })
      const answer = await host.call(call.cmd, args)
      const breach = answer.ok ? null : contractBreach(answer.error) ?? (answer.silent ? 'no answer' : null)
      if (answer.ok) problems.push(...resultProblems(call.cmd, answer.value))
      if (breach) problems.push(`${breach}: ${answer.error}`)
      const shown = SIGN_IN.has(call.cmd) ? '(reply not shown)' : brief(answer.value)
      const outcome = answer.ok ? `ok ${shown}` : `refused: ${answer.error}`
      const times = call.times > 1 ? ` x${call.times}` : ''
      const entry = note(
        call.cmd,
        `  ${problems.length ? 'FAIL' : 'pass'} ${call.cmd} ${keysOf(args)}${times}${label} -> ${outcome}` +
          problems.map((p) => `\n         ${p}`).join(''),
        problems.length > 0,
      )
      if (answer.ok) entry.answered = true
    }

    for (const call of calls) await send(call, '')
    for (const cmd of BUILT_RESULTS) {
      if (!byCommand.get(cmd)?.answered && PROBES[cmd]) await send({ cmd, args: PROBES[cmd], times: 1 }, ' (asked on its own)')
    }

    const code = await host.close()
    host = null

    console.log(`replay: ${calls.length} distinct calls of the page through melvo-headless against ${base}`)
    for (const [, entry] of byCommand) console.log(entry.lines.join('\n'))
    const missing = Object.keys(CONTRACT.commands).filter((cmd) => !byCommand.has(cmd))
    if (missing.length) console.log(`not in the page's browser runs: ${missing.join(', ')}`)
    const failed = [...byCommand].filter(([, e]) => e.failed).map(([cmd]) => cmd)
    if (code !== 0) {
      failed.push('melvo-headless')
      console.log(`melvo-headless ended with ${code}; its standard error:\n${readFileSync(join(scratch, 'host-stderr.log'), 'utf8')}`)
    }
    const passed = byCommand.size - failed.filter((c) => byCommand.has(c)).length
    console.log(`replay: ${passed} commands passed, ${failed.length} failed${failed.length ? ': ' + failed.join(', ') : ''}`)
    if (!opts.strict && failed.length) console.log('replay: not strict, so these failures do not fail the run')

    const counted = opts.strict ? failed.length : 0
    if (process.env.MELVO_RESULTS_DIR) {
      mkdirSync(process.env.MELVO_RESULTS_DIR, { recursive: true })
      writeFileSync(join(process.env.MELVO_RESULTS_DIR, 'ui-replay.json'), JSON.stringify({ passed, failed: counted }) + '\n')
    }
    process.exitCode = counted > 0 ? 1 : 0
  } finally {
    if (host) await host.close().catch(() => {})
    fake.kill('SIGTERM')
    rmSync(scratch, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error(`replay: ${e?.message ?? e}`)
  if (process.env.MELVO_RESULTS_DIR) {
    mkdirSync(process.env.MELVO_RESULTS_DIR, { recursive: true })
    writeFileSync(join(process.env.MELVO_RESULTS_DIR, 'ui-replay.json'), JSON.stringify({ passed: 0, failed: 1 }) + '\n')
  }
  process.exit(1)
})
