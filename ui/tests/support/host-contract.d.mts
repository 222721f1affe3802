// Types of host-contract.mjs for the TypeScript tests.
export interface ContractCall {
  cmd: string
  args?: Record<string, unknown>
}
export const CONTRACT: {
  never: string[]
  commands: Record<string, Record<string, unknown>>
  results: Record<string, unknown>
}
export const BUILT_RESULTS: string[]
export function typeProblems(where: string, value: unknown, type: unknown): string[]
export function callProblems(call: ContractCall, options?: { exactKeys?: boolean }): string[]
export function resultProblems(cmd: string, value: unknown): string[]
