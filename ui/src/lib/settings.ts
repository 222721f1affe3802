// What the settings view shows, read out of the host's replies. The replies are read defensively:
// a missing or ill-typed field keeps the view's own default rather than showing "undefined".
import type { AudioDevice, CloseBehavior, ShortcutConfig } from '../host'

export const SHORTCUT_FIELDS: ReadonlyArray<{ key: keyof ShortcutConfig; label: string }> = [
  { key: 'play_pause', label: '播放 / 暂停' },
  { key: 'next', label: '下一首' },
  { key: 'prev', label: '上一首' },
  { key: 'vol_up', label: '音量增加' },
  { key: 'vol_down', label: '音量减小' },
  { key: 'toggle_window', label: '唤醒 / 隐藏主窗口' },
]

export const defaultShortcuts = (): ShortcutConfig => ({
  play_pause: 'Ctrl+Alt+Space',
  next: 'Ctrl+Alt+Right',
  prev: 'Ctrl+Alt+Left',
  vol_up: 'Ctrl+Alt+Up',
  vol_down: 'Ctrl+Alt+Down',
  toggle_window: 'Ctrl+Alt+M',
})

export interface ShownSettings {
  closeBehavior: CloseBehavior
  deviceId: string
  storageDir: string
  /** Only the hot-key texts the reply gave; the fields keep theirs for the rest. */
  shortcuts: Partial<ShortcutConfig>
}

const record = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {}

export function readSettings(reply: unknown): ShownSettings {
  const r = record(reply)
  const shortcuts: Partial<ShortcutConfig> = {}
  const given = record(r.shortcuts)
  for (const { key } of SHORTCUT_FIELDS) {
    if (typeof given[key] === 'string') shortcuts[key] = given[key] as string
  }
  return {
    // The host stores anything but "exit" as "tray".
    closeBehavior: r.close_behavior === 'exit' ? 'exit' : 'tray',
    deviceId: typeof r.selected_device_id === 'string' ? r.selected_device_id : '',
    storageDir: typeof r.storage_dir === 'string' ? r.storage_dir : '',
    shortcuts,
  }
}

/**
 * The devices of a list_audio_devices reply. An entry without an id is left out: the empty id is
 * the system default's own choice, and choosing it would follow the default anyway.
 */
export function readDevices(reply: unknown): AudioDevice[] {
  if (!Array.isArray(reply)) return []
  return reply
    .map(record)
    .filter((d) => typeof d.id === 'string' && d.id !== '')
    .map((d) => ({
      id: d.id as string,
      name: typeof d.name === 'string' ? d.name : String(d.name ?? ''),
      is_default: d.is_default === true,
    }))
}

export const deviceLabel = (d: AudioDevice) => `${d.name} ${d.is_default ? '(默认)' : ''}`

/** The conflict text for a reply of update_shortcuts, or '' when nothing was refused. */
export function conflictText(reply: unknown): string {
  const conflicts = record(reply).conflicts
  if (!Array.isArray(conflicts) || conflicts.length === 0) return ''
  return '冲突或无效热键：' + conflicts.map(String).join(', ')
}
