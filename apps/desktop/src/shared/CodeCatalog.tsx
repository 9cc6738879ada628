import { createContext, useContext, type ReactNode } from 'react';
import { backendApi } from '../api/client';
import type { CodeCatalog } from '../api/types';
import { useCommandResource } from '../app/useCommandResource';

const CodeCatalogContext = createContext<CodeCatalog | null>(null);

const loadCatalog = () => backendApi.codeCatalog();

/** Loads the code catalogue once for everything below it. */
export function CodeCatalogProvider({ children }: { children?: ReactNode }) {
  const catalog = useCommandResource('catalog', loadCatalog);
  return (
    <CodeCatalogContext.Provider value={catalog.status === 'ready' ? catalog.data : null}>
      {children}
    </CodeCatalogContext.Provider>
  );
}

/** The code catalogue once loaded; null before that and after a failure. */
export function useCodeCatalog(): CodeCatalog | null {
  return useContext(CodeCatalogContext);
}
