// Writes a VCF read from args[0] to args[1] (.vcf.gz) with htsjdk, which compresses it and
// writes its tabix index (.tbi) on the fly. See make-htsjdk-fixture.sh.
import htsjdk.variant.variantcontext.VariantContext;
import htsjdk.variant.variantcontext.writer.Options;
import htsjdk.variant.variantcontext.writer.VariantContextWriter;
import htsjdk.variant.variantcontext.writer.VariantContextWriterBuilder;
import htsjdk.variant.vcf.VCFFileReader;
import htsjdk.variant.vcf.VCFHeader;
import java.io.File;

public class MakeHtsjdkTbi {
  public static void main(String[] args) {
    try (VCFFileReader in = new VCFFileReader(new File(args[0]), false)) {
      VCFHeader header = in.getFileHeader();
      VariantContextWriter out = new VariantContextWriterBuilder()
          .setOutputFile(new File(args[1]))
          .setReferenceDictionary(header.getSequenceDictionary())
          .setOption(Options.INDEX_ON_THE_FLY)
          .build();
      out.writeHeader(header);
      for (VariantContext vc : in) out.add(vc);
      out.close();
    }
  }
}
