// The personal radio of the discover view in a real browser: the stub host answers from the fake
// service's radio batches and keeps a queue that the page's commands really change. (Its own
// file: the clock these tests install stays with the browser context.)
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { fixture } from './catalogue.mjs'
import { calls, SNAPSHOT, startHarness, tick, waitInPage } from './harness.mjs'

let harness

before(async () => {
  harness = await startHarness()
})

after(async () => {
  await harness?.close()
})

const hashes = (reply) => reply.data.song_list.map((s) => s.hash.toLowerCase())

/** A player whose queue the page's commands really change, as the host's would. */
function scriptedPlayer() {
  const player = { queue: [], current: null, playing: false }
  return {
    player,
    handlers: {
      get_snapshot: () => ({
        ...SNAPSHOT,
        current_track: player.queue[player.current] ?? null,
        is_playing: player.playing,
        queue_count: player.queue.length,
        current_index: player.current,
      }),
      set_queue: ({ tracks, startIndex }) => {
        player.queue = tracks
        player.current = startIndex
        player.playing = true
        return null
      },
      insert_next_queue: ({ track }) => {
        player.queue.splice(player.current + 1, 0, track)
        return null
      },
    },
  }
}

test('the next button with the radio off starts a fresh radio', { timeout: 60_000 }, async () => {
  const { handlers } = scriptedPlayer()
  const { page, problems } = await harness.openPage({ handlers })
  try {
    await page.locator('.radio-name', { hasText: '晴天的回声' }).waitFor()
    await page.locator('button[title="下一首 FM"]').click()
    await page.locator('.radio-play', { hasText: '暂停漫游' }).waitFor()
    assert.equal((await calls(page, 'get_personal_fm')).length, 2)
    const [queued] = await calls(page, 'set_queue')
    assert.deepEqual(queued.args.tracks.map((t) => t.hash), hashes(fixture('radio')[1]))
    assert.equal(queued.args.startIndex, 0)
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})

test('the endless radio inserts five songs after the last one, then reads the snapshot', { timeout: 60_000 }, async () => {
  const { player, handlers } = scriptedPlayer()
  const { page, problems } = await harness.openPage({ clock: true, handlers })
  try {
    await page.clock.pauseAt(Date.now() + 60_000)
    await page.locator('.radio-name', { hasText: '晴天的回声' }).waitFor()
    await page.locator('.radio-play').click()
    await page.locator('.radio-play', { hasText: '暂停漫游' }).waitFor()
    const [first] = await calls(page, 'set_queue')
    assert.deepEqual(first.args.tracks.map((t) => t.hash), hashes(fixture('radio')[0]))

    // The radio plays on to its last song; the next poll shows it.
    player.current = player.queue.length - 1
    const before = (await calls(page)).length
    await tick(page, 500)
    await waitInPage(
      page,
      (n) => window.__melvoTest.calls.slice(n).filter((c) => c.cmd === 'insert_next_queue').length === 5 &&
        window.__melvoTest.calls.at(-1).cmd === 'get_snapshot',
      before,
    )
    // (The new current song's lyric is fetched on the way.)
    const after = (await calls(page)).slice(before).map((c) => c.cmd).filter((c) => c !== 'get_lyric')
    assert.deepEqual(after, ['get_snapshot', 'get_personal_fm', ...Array(5).fill('insert_next_queue'), 'get_snapshot'])
    const inserted = (await calls(page, 'insert_next_queue')).map((c) => c.args.track.hash)
    assert.deepEqual(inserted, hashes(fixture('radio')[1]).slice(0, 5))
    // Each went in right after the playing song, so they stand in reverse order.
    assert.deepEqual(player.queue.slice(8).map((t) => t.hash), [...inserted].reverse())
    assert.deepEqual(problems, [])
  } finally {
    await page.close()
  }
})
