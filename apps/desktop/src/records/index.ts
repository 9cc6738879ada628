export * from './presentation';
export * from './checks';
