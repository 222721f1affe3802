// The host contract as the page uses it, as data (host-contract.json) and two checks over it: the
// arguments of a call the page made, and the fields the page reads of a result the host builds.
// Plain JavaScript, so that the Vitest contract test and the replay script under node share it.
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

// A path, not a URL object: under the test document the global URL is the document's own.
const HERE = dirname(fileURLToPath(import.meta.url))
export const CONTRACT = JSON.parse(readFileSync(join(HERE, 'host-contract.json'), 'utf8'))

const TRACK_TYPES = {
  hash: 'string',
  name: 'string',
  singer: 'string',
  album_id: 'string|null',
  album_audio_id: 'int|null',
  duration: 'uint',
  cover_url: 'string|null',
  fileid: 'int|null',
}
const TRACK_REQUIRED = ['hash', 'name', 'singer', 'duration']
const SHORTCUT_KEYS = ['play_pause', 'next', 'prev', 'vol_up', 'vol_down', 'toggle_window']
const AUDIO_DEVICE = { id: 'string', name: 'string', is_default: 'bool' }
// A history entry is a track without its file id, every field given.
const { fileid: _, ...HISTORY_ENTRY } = TRACK_TYPES

const show = (v) => (v === undefined ? 'nothing' : JSON.stringify(v))
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)
const whole = (v) => typeof v === 'number' && Number.isSafeInteger(v)

/** Problems of value v against a type, each a line starting with `where`. */
export function typeProblems(where, v, type) {
  if (Array.isArray(type)) {
    return type.includes(v) ? [] : [`${where}: ${show(v)} is not one of ${JSON.stringify(type)}`]
  }
  if (isObject(type)) {
    const problems = typeProblems(where, v, type.type)
    if (problems.length === 0 && type.max !== undefined && v > type.max) {
      problems.push(`${where}: ${show(v)} is above ${type.max}`)
    }
    return problems
  }
  if (type.endsWith('|null')) return v === null ? [] : typeProblems(where, v, type.slice(0, -5))
  if (type.endsWith('[]')) {
    if (!Array.isArray(v)) return [`${where}: ${show(v)} is not a list`]
    return v.flatMap((item, i) => typeProblems(`${where}[${i}]`, item, type.slice(0, -2)))
  }
  const fail = (what) => [`${where}: ${show(v)} is not ${what}`]
  switch (type) {
    case 'string':
      return typeof v === 'string' ? [] : fail('a text')
    case 'bool':
      return typeof v === 'boolean' ? [] : fail('true or false')
    case 'number':
      return typeof v === 'number' && Number.isFinite(v) ? [] : fail('a number')
    case 'int':
      return whole(v) ? [] : fail('a whole number')
    case 'uint':
      return whole(v) && v >= 0 ? [] : fail('a whole number from 0')
    case 'unit':
      return typeof v === 'number' && v >= 0 && v <= 1 ? [] : fail('a number from 0 to 1')
    case 'Track':
      return recordProblems(where, v, TRACK_TYPES, TRACK_REQUIRED)
    case 'ShortcutConfig':
      return recordProblems(where, v, Object.fromEntries(SHORTCUT_KEYS.map((k) => [k, 'string'])), SHORTCUT_KEYS)
    case 'AudioDevice':
      return recordProblems(where, v, AUDIO_DEVICE, Object.keys(AUDIO_DEVICE))
    case 'HistoryEntry':
      return recordProblems(where, v, HISTORY_ENTRY, Object.keys(HISTORY_ENTRY))
    default:
      return [`${where}: the contract names an unknown type ${type}`]
  }
}

// An object whose fields have these types: the required ones present, no key outside the list.
function recordProblems(where, v, types, required) {
  if (!isObject(v)) return [`${where}: ${show(v)} is not an object`]
  const problems = []
  for (const key of Object.keys(v)) {
    if (!(key in types)) problems.push(`${where}: key ${JSON.stringify(key)} is not one of ${Object.keys(types).join(', ')}`)
  }
  for (const [key, type] of Object.entries(types)) {
    if (key in v) problems.push(...typeProblems(`${where}.${key}`, v[key], type))
    else if (required.includes(key)) problems.push(`${where}: ${key} is missing`)
  }
  return problems
}

/**
 * Problems of one call the page made: a command outside the contract, one the page must never
 * call, a key the command does not take, a value of the wrong type; with `exactKeys` also a key
 * not sent.
 */
export function callProblems(call, { exactKeys = false } = {}) {
  if (CONTRACT.never.includes(call.cmd)) return [`${call.cmd} must never be called by the page`]
  const types = CONTRACT.commands[call.cmd]
  if (!types) return [`unknown command ${JSON.stringify(call.cmd)}`]
  const args = call.args ?? {}
  const problems = []
  for (const [key, value] of Object.entries(args)) {
    if (!(key in types)) problems.push(`${call.cmd}: key ${JSON.stringify(key)} is not one of ${JSON.stringify(Object.keys(types))}`)
    else problems.push(...typeProblems(`${call.cmd}.${key}`, value, types[key]))
  }
  if (exactKeys) {
    for (const key of Object.keys(types)) if (!(key in args)) problems.push(`${call.cmd}: key ${key} not sent`)
  }
  return problems
}

/** Commands whose result the host builds itself, so the page may rely on its fields. */
export const BUILT_RESULTS = Object.keys(CONTRACT.results)

/** Problems of a result the host built: the fields the page reads, present and of their types. */
export function resultProblems(cmd, value) {
  const shape = CONTRACT.results[cmd]
  if (shape === undefined) return []
  if (typeof shape === 'string') return typeProblems(`${cmd} result`, value, shape)
  if (!isObject(value)) return [`${cmd} result: ${show(value)} is not an object`]
  return Object.entries(shape).flatMap(([key, type]) =>
    key in value ? typeProblems(`${cmd} result.${key}`, value[key], type) : [`${cmd} result: ${key} is missing`],
  )
}
