declare module "@catalogues/*" {
  const catalogue: Record<string, string>;
  export default catalogue;
}
